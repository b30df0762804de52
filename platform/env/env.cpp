#include "platform/env/env.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fs/vfs.h"

namespace kovard {
namespace {

// Copies out of the page cache scale with the cores that make them, up to about as
// many as the memory's channels feed. On an idle machine parts of 1 MiB paid for their
// thread (tables of 12 MiB read whole in 0.7 times the time with 8 parts), but on a
// busy one a part waits for a core: with 21 runnable threads on 15 cores, tables of
// 2.4 MB in 2 parts took 3.4 times as long as in one, 6 MB in 5 parts twice as long,
// while 12 MB in 2 parts still took 0.85 times. Parts of 4 MiB at least pay either way.
constexpr unsigned kMaxAutoThreads = 8;
constexpr uint64_t kMinPartBytes = uint64_t{4} << 20;

unsigned MachineThreads() {
  static const unsigned threads =
      std::clamp(std::thread::hardware_concurrency(), 1u, kMaxAutoThreads);
  return threads;
}

// The process's environment, with the seams that programs and tests without a
// database object of their own use.
class ProcessEnv final : public Env {
 public:
  ProcessEnv() : Env(env::ProcessSettings()) {}

  fs::Vfs& Files() override {
    fs::Vfs* v = files_.load();
    return v != nullptr ? *v : Env::Files();
  }

  void Sleep(uint32_t ms) override {
    if (SleepHook hook = sleep_.load()) {
      hook(ms);
      return;
    }
    Env::Sleep(ms);
  }

  bool AvailableBytes(const std::string& path, uint64_t* bytes) override {
    AvailableBytesFn source;
    {
      std::lock_guard<std::mutex> lock(sourceMutex_);
      source = source_;
    }
    return source ? source(path, bytes) : Env::AvailableBytes(path, bytes);
  }

  std::atomic<fs::Vfs*> files_{nullptr};
  std::atomic<SleepHook> sleep_{nullptr};
  std::mutex sourceMutex_;
  AvailableBytesFn source_;
};

ProcessEnv& Process() {
  static ProcessEnv env;
  return env;
}

}  // namespace

Env::Env(const env::Settings& settings)
    : settings_(settings),
      minPartBytes_(kMinPartBytes),
      mapping_(settings.mapping),
      durable_(settings.durable) {}

Env::~Env() = default;

fs::Vfs& Env::Files() { return fs::PosixVfs(); }

void Env::Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t Env::MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Env::AvailableBytes(const std::string& path, uint64_t* bytes) {
  return Files().AvailableBytes(path, bytes) == 0;
}

unsigned Env::ReadThreads() const {
  if (const unsigned set = readThreads_.load()) return set;
  return settings_.readThreads != 0 ? settings_.readThreads : MachineThreads();
}

uint64_t Env::MinReadPartBytes() const { return minPartBytes_.load(); }

void Env::SetReadThreads(unsigned threads, uint64_t minPartBytes) {
  readThreads_.store(std::min(threads, env::kMaxReadThreads));
  minPartBytes_.store(minPartBytes != 0 ? minPartBytes : kMinPartBytes);
}

bool Env::Mapping() const { return mapping_.load(); }
void Env::SetMapping(bool on) { mapping_.store(on); }
bool Env::Durable() const { return durable_.load(); }
void Env::SetDurable(bool on) { durable_.store(on); }

Env& DefaultEnv() { return Process(); }

void SetDefaultFiles(fs::Vfs* files) { Process().files_.store(files); }

SleepHook SetDefaultSleepHook(SleepHook hook) { return Process().sleep_.exchange(hook); }

AvailableBytesFn SetDefaultAvailableBytesSource(AvailableBytesFn fn) {
  ProcessEnv& env = Process();
  std::lock_guard<std::mutex> lock(env.sourceMutex_);
  AvailableBytesFn previous = std::move(env.source_);
  env.source_ = std::move(fn);
  return previous;
}

}  // namespace kovard
