// The world a database runs in: its file system, clock and sleep, the free space of
// its medium, and the settings of the engine (threads and mappings of large reads,
// durability of commits, the code page of names).
//
// A database object that is given an environment (CKVBase::SetEnvironment) takes
// all of these from it and from nothing else, so a test can run a database on an
// in-memory file system with a clock that never waits, beside others on the real
// one. Whatever is not given one uses DefaultEnv(): the real file system and clock,
// with the settings of the process (see platform/env/settings.h).
//
// An environment must outlive every database object and storage that uses it. Its
// settings may be changed while it is in use; a change reaches the opens and reads
// that start after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/env/settings.h"

namespace kovard {

namespace fs {
class Vfs;
}

class Env {
 public:
  // The real file system, clock, sleep and free space, with the settings given (by
  // default their defaults, whatever the process's environment says).
  explicit Env(const env::Settings& settings = env::Settings{});
  virtual ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Every file and path the database touches.
  virtual fs::Vfs& Files();
  // Waits ms milliseconds (between attempts to open a file another process holds).
  virtual void Sleep(uint32_t ms);
  // A clock that only moves forward, in nanoseconds (bounds of read sessions).
  virtual int64_t MonotonicNanos();
  // Bytes available to this process on the medium that holds path; false when that
  // cannot be told. By default, what Files() says.
  virtual bool AvailableBytes(const std::string& path, uint64_t* bytes);

  // How many threads one large read may use: the number set, else the setting, else
  // the machine's hardware threads (at most 8). 1 reads with the calling thread alone.
  unsigned ReadThreads() const;
  // The smallest part a read is cut into for a thread of its own.
  uint64_t MinReadPartBytes() const;
  // threads 0 goes back to the setting; minPartBytes 0 to 1 MiB.
  void SetReadThreads(unsigned threads, uint64_t minPartBytes = 0);
  // Whether large reads may see the file's bytes in place (memory mappings).
  bool Mapping() const;
  void SetMapping(bool on);
  // Whether every commit syncs the file before and after its header write.
  bool Durable() const;
  void SetDurable(bool on);
  // The 8-bit code page of names and texts.
  env::CodePage CodePage() const { return settings_.codePage; }

 private:
  const env::Settings settings_;
  std::atomic<unsigned> readThreads_{0};
  std::atomic<uint64_t> minPartBytes_;
  std::atomic<bool> mapping_;
  std::atomic<bool> durable_;
};

// The process's environment: the settings of the process, read once; the real file
// system, clock, sleep and free space unless a program or test put others in place
// with the calls below.
Env& DefaultEnv();

// The file system of DefaultEnv(); null restores the real one.
void SetDefaultFiles(fs::Vfs* files);
// What DefaultEnv().Sleep does instead of sleeping (null: sleep); returns the one
// installed before.
using SleepHook = void (*)(uint32_t ms);
SleepHook SetDefaultSleepHook(SleepHook hook);
// Where DefaultEnv().AvailableBytes takes its figure from (empty: the file system);
// returns the one installed before.
using AvailableBytesFn = std::function<bool(const std::string& path, uint64_t* bytes)>;
AvailableBytesFn SetDefaultAvailableBytesSource(AvailableBytesFn fn);

}  // namespace kovard
