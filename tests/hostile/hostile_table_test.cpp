// One table of hostile files, each read through every public way in: the database
// object and its tables, the entry functions for writing, the channel descriptions,
// the block reader, the automation reader, and the kvb command. Each way gives the
// code or text it documents for the damage, never a crash, a hang or a leak, and
// memory stays bounded by the file's size. Every case runs in a child process, so
// that one crash does not hide the rest of the table.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "hostile/hostile_files.h"
#include "kovard/auto_kvb_access.h"
#include "kovard/chanvia.h"
#include "kovard/dataset_block_reader.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/memfile.h"
#include "module/last_error.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVARD_HOSTILE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KOVARD_HOSTILE_ASAN 1
#endif
#ifdef KOVARD_HOSTILE_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include "allocation_watch.h"
#include "support/scratch_dir.h"

namespace kovard::hostile {
namespace {

namespace stdfs = std::filesystem;

// ---- scratch folder ----

std::string Dir() { return kovard::scratch::Dir().string(); }

// ---- running a case in a child ----

struct Outcome {
  std::string text;    // what the way in reported
  size_t largest = 0;  // largest single allocation
  size_t peak = 0;     // most memory held at once, above what the child started with
};

// What a child process wrote to its output, how it ended, and the most memory it held.
struct Child {
  std::string out;
  int status = 0;
  uint64_t maxRssKb = 0;
};

// Runs body in a child process whose output goes to the pipe (its stderr to
// /dev/null when quiet); body ends in _exit or exec, and an alarm ends a hang.
Child Spawn(const std::function<void()>& body, bool quiet, unsigned seconds) {
  Child c;
  int fds[2];
  if (::pipe(fds) != 0) return c;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    if (quiet) std::freopen("/dev/null", "w", stderr);
    ::alarm(seconds);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    c.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  struct rusage use {};
  ::wait4(pid, &c.status, 0, &use);
  c.maxRssKb = static_cast<uint64_t>(use.ru_maxrss);
  return c;
}

std::string Ending(int status) {
  return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// Runs body in a child process (30 s at most); a crash, a hang or a leak is the text.
Outcome InChild(const std::function<std::string()>& body) {
  const Child c = Spawn(
      [&] {
        const size_t base = allocwatch::ResetAllocations();
        std::string text = body();
#ifdef KOVARD_HOSTILE_ASAN
        if (__lsan_do_recoverable_leak_check()) text += " [leak]";
#endif
        // After a mark, in case the library wrote to the output too.
        std::printf("\n@@ %zu %zu %s", allocwatch::Allocations().largest.load(),
                    allocwatch::Allocations().peak.load() - base, text.c_str());
        std::fflush(stdout);
      },
      false, 30);
  if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) return {"ended with " + Ending(c.status)};
  const size_t mark = c.out.rfind("\n@@ ");
  if (mark == std::string::npos) return {"no outcome"};
  Outcome o;
  size_t used = 0;
  o.largest = std::stoull(c.out.substr(mark + 4), &used);
  const std::string rest = c.out.substr(mark + 4 + used + 1);
  o.peak = std::stoull(rest, &used);
  o.text = rest.substr(used + 1);
  return o;
}

// ---- the ways in ----

std::string Codes(const std::set<uint32_t>& codes) {
  if (codes.empty()) return "ok";
  std::string s;
  for (uint32_t c : codes) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// The tables a reader walks, and the codes of the steps that failed.
struct Walked {
  std::set<uint32_t> codes;
  int channels = 0;      // channel records loaded
  int described = 0;     // of those, with a description that reads back
  int descriptions = 0;  // with a description block
  int dataSets = 0;      // sample tables opened
  int indexed = 0;       // of those, indexed by the block reader
};

template <class T, class Each>
void LoadAll(T* table, std::set<uint32_t>& codes, Each each) {
  if (!table) {
    codes.insert(GetLastKVBError());
    return;
  }
  for (int n = 0; n < 10000; ++n) {
    SetLastKVBError(0);
    if (!table->Load()) break;
    each(*table);
  }
  if (GetLastKVBError() != 0) codes.insert(GetLastKVBError());
}

Walked Walk(CKVBase& db) {
  Walked w;
  std::vector<std::string> runs, analyses, channels, parameters;
  LoadAll(db.OpenStreamExp("Main", 0), w.codes,
          [&](CKVBStreamExp& e) { runs.push_back(e.GetTableName()); });
  for (const std::string& r : runs) {
    LoadAll(db.OpenStreamRun(r.c_str(), 0), w.codes, [&](CKVBStreamRun& run) {
      analyses.push_back(run.GetTableName());
      if (!run.GetExpData().empty()) parameters.push_back(run.GetExpData());
    });
  }
  for (const std::string& p : parameters)
    LoadAll(db.OpenStreamExpData(p.c_str(), 0), w.codes, [](auto&) {});
  for (const std::string& a : analyses) {
    LoadAll(db.OpenStreamAnalysis(a.c_str(), 0), w.codes,
            [&](CKVBStreamAnalysis& an) { channels.push_back(an.GetTableName()); });
  }
  struct Set {
    std::string table;
    int32_t type, valSize;
  };
  std::vector<Set> sets;
  for (const std::string& c : channels) {
    LoadAll(db.OpenStreamChannel(c.c_str(), 0), w.codes, [&](CKVBStreamChannel& ch) {
      ++w.channels;
      // Arrays, enumerations and records carry a description as their block.
      const int32_t type = ch.GetDataType();
      if ((type == 4 || type == 5 || type == 8) && ch.GetChannelInitSize() > 0) {
        ++w.descriptions;
        CMemFile block;
        block.Write(ch.GetChannelInit(), static_cast<uint32_t>(ch.GetChannelInitSize()));
        block.SeekToBegin();
        CQXChannel d;
        std::unique_ptr<CQXChannel> described{ch.GetQXChannelInit()};
        if (d.ReadChannelInit(block) && described) ++w.described;
      }
      sets.push_back({ch.GetTableName(), ch.GetDataType(), ch.CalcChannelValSize()});
    });
  }
  for (const Set& s : sets) {
    CKVBStreamDataSet* d = db.OpenStreamDataSet(s.table.c_str(), s.type, s.valSize, 0);
    LoadAll(d, w.codes, [](auto&) {});
    if (!d) continue;
    ++w.dataSets;
    std::unique_ptr<CDataSetBlockReader> reader = CDataSetBlockReader::ForDataSet(d);
    bool failed = false;
    if (reader && reader->BuildIndex() && (reader->FindBlock(1, &failed) || !failed)) ++w.indexed;
  }
  return w;
}

// The database object: the version it opened with and the codes of the walk.
std::string ReadDatabase(const std::string& path) {
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  if (!db) return "null " + std::to_string(GetLastKVBError());
  std::string out = "v" + std::to_string(db->GetVersion()) + " ";
  out += db->GetVersion() != 0 ? Codes(Walk(*db).codes) : std::to_string(GetLastKVBError());
  CloseVorandelDataBase(db);
  return out;
}

// The channel descriptions and the block reader, on what the walk reaches.
std::string ReadDescriptions(const std::string& path) {
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  if (!db) return "null";
  const Walked w = db->GetVersion() ? Walk(*db) : Walked{};
  CloseVorandelDataBase(db);
  return std::to_string(w.channels) + " channels, " + std::to_string(w.described) + "/" +
         std::to_string(w.descriptions) + " described, " + std::to_string(w.indexed) + "/" +
         std::to_string(w.dataSets) + " indexed";
}

// The entry functions for writing: open, record one more simulation, lock, close.
std::string WriteDatabase(const std::string& path) {
  const std::string copy = path + ".w";
  stdfs::copy_file(path, copy, stdfs::copy_options::overwrite_existing);
  SetLastKVBError(0);
  CKVBase* db = OpenVorandelDataBase(copy.c_str());
  if (!db) {
    stdfs::remove(copy);
    return "null " + std::to_string(GetLastKVBError());
  }
  std::string out = "open";
  CKVBStreamChannel* c = db->USER_AddAndOpenNewSimulation(1, "", "more", 1, 0, "t");
  CKVBStreamDataSet* d = c ? db->USER_AddChannel(c, "t", "s", "", 1) : nullptr;
  if (d) d->Store(1.0, 1);
  out += d ? ", recorded" : ", not recorded " + std::to_string(GetLastKVBError());
  const int locked = LockVorandelDataBase(db);
  out += locked && UnlockVorandelDataBase(db) ? ", locked" : ", not locked";
  CloseVorandelDataBase(db);
  stdfs::remove(copy);
  return out;
}

std::vector<VARIANT> Elements(const VARIANT& array) {
  std::vector<VARIANT> out;
  COleSafeArray a;
  if (!array.IsArray() || FAILED(a.Attach(array))) return out;
  for (int32_t i = a.GetLBound(); i <= a.GetUBound(); ++i) {
    out.emplace_back();
    a.GetElement(i, &out.back());
  }
  return out;
}

// The automation reader: the handle, then every channel of every task read; the
// failure texts, each once.
std::string ReadAutomation(const std::string& path) {
  auto* a = new CAutoKVBAccess;
  std::string out;
  const int32_t h = a->OpenKVBFile(path);
  if (!h) {
    out = "no handle: " + a->GetLastError();
  } else {
    int reads = 0, values = 0;
    std::vector<std::string> errors;
    const auto note = [&] {
      const std::string e = a->GetLastError();
      if (!e.empty() && std::find(errors.begin(), errors.end(), e) == errors.end())
        errors.push_back(e);
    };
    const std::vector<VARIANT> tasks = Elements(a->GetAvailableTasks(h));
    note();
    for (const VARIANT& t : tasks) {
      const std::vector<VARIANT> channels =
          Elements(a->GetAvailableChannels(h, t.Ansi(), VARIANT::Error()));
      note();
      for (const VARIANT& c : channels) {
        // Composite channels by their first element; run 1 (single runs ignore it).
        const int32_t type =
            a->GetDataType(h, t.Ansi(), c.Ansi(), VARIANT::Error(), VARIANT::Error());
        note();
        COleSafeArray first;
        first.CreateOneDim(VT_VARIANT, 1);
        first.PutElement(0, VARIANT(int32_t{0}));
        const VARIANT data =
            a->ReadData(h, t.Ansi(), c.Ansi(), VARIANT(int32_t{1}), VARIANT::Error(),
                        type == 4 || type == 8 ? first.Detach() : VARIANT::Error());
        note();
        ++reads;
        for (const VARIANT& e : Elements(data)) values += e.vt() != VT_EMPTY;
      }
    }
    out = std::to_string(reads) + " reads, " + std::to_string(values) + " values" +
          (errors.empty() ? "" : ", errors:");
    for (const std::string& e : errors) out += " " + e;
    a->CloseKVBFile(h);
  }
  a->Release();
  return out;
}

// The kvb command: exit status of each subcommand (or the signal that ended it) and
// the largest memory it held.
std::string RunKvb(const std::string& path, uint64_t* maxRssKb) {
#ifndef KOVARD_KVB_PROGRAM
  (void)path;
  (void)maxRssKb;
  return "";
#else
  std::string out;
  const std::vector<std::vector<std::string>> commands = {
      {"check", path}, {"info", path}, {"cat", path, "amp", "out"}};
  for (const auto& cmd : commands) {
    const Child c = Spawn(
        [&] {
          std::vector<char*> argv = {const_cast<char*>(KOVARD_KVB_PROGRAM)};
          for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
          argv.push_back(nullptr);
          ::execv(KOVARD_KVB_PROGRAM, argv.data());
          ::_exit(127);
        },
        true, 30);
    *maxRssKb = std::max(*maxRssKb, c.maxRssKb);
    out += (out.empty() ? "" : " ") + cmd[0] + "=" + Ending(c.status);
  }
  return out;
#endif
}

// The Python package: kovard.open and every channel's values, each failure as the
// name of its exception (each once); and the largest memory of the interpreter.
std::string RunPython(const std::string& path, uint64_t* maxRssKb) {
#ifndef KOVARD_PYTHON_PATH
  (void)path;
  (void)maxRssKb;
  return "";
#else
  static const char* const kScript = R"(
import sys, kovard
errors, channels, values = [], 0, 0
def note(e):
    name = next(k.__name__ for k in type(e).__mro__ if not k.__name__.startswith("_"))
    if name not in errors: errors.append(name)
try:
    with kovard.open(sys.argv[1]) as db:
        for t in db.tasks:
            for r in t.runs:
                for a in r.analyses:
                    for c in a.channels:
                        channels += 1
                        try: values += len(c.values())
                        except Exception as e: note(e)
except Exception as e:
    note(e)
print(f"{channels} channels, {values} values" + (", " + ", ".join(errors) if errors else ""), end="")
)";
  const Child c = Spawn(
      [&] {
        ::setenv("PYTHONPATH", KOVARD_PYTHON_PATH, 1);
        ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
        ::execl(KOVARD_PYTHON_EXE, KOVARD_PYTHON_EXE, "-c", kScript, path.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      },
      true, 60);
  *maxRssKb = c.maxRssKb;
  std::string out = c.out;
  if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) out += " [exit " + Ending(c.status) + "]";
  return out;
#endif
}

// ---- the table ----

struct Case {
  const char* name;          // of the damage (Damages())
  const char* database;      // ReadDatabase
  const char* descriptions;  // ReadDescriptions
  const char* writing;       // WriteDatabase
  const char* automation;    // ReadAutomation
  const char* kvb;           // RunKvb
  const char* python;        // RunPython
};

// Codes of the database column: 5 the version table could not be read (the file
// opens with version 0), 306 a run table that does not exist, 506 and 606 a channel
// or sample table whose stream cannot be opened, 508 and 608 a channel record or a
// sample entry that cannot be decoded. A file that is no readable compound file, or
// lacks a sub-storage, opens with version 0 and gives no handle; a damaged table
// costs what it holds (and what hangs below it), the rest of the file reads as
// before. The automation reader reads the free channel as "Unsupported data
// format!", and a plain channel of an unknown data type as empty values (not
// counted). The Python reader refuses a free channel whose value size is larger
// than its sample table before it makes the array (KvbError).
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"Sound", "v4 ok", "7 channels, 1/1 described, 7/7 indexed", "open, recorded, locked",
       "6 reads, 2403 values, errors: Unsupported data format!", "check=0 info=0 cat=0",
       "7 channels, 3006 values"},
      {"Empty", "v0 5", "0 channels, 0/0 described, 0/0 indexed", "null 1102",
       "no handle: Could not open KVB!", "check=1 info=1 cat=1", "0 channels, 0 values, KvbError"},
      {"NotACompoundFile", "v0 5", "0 channels, 0/0 described, 0/0 indexed", "null 1102",
       "no handle: Could not open KVB!", "check=1 info=1 cat=1", "0 channels, 0 values, KvbError"},
      {"TruncatedFile", "v0 5", "0 channels, 0/0 described, 0/0 indexed", "null 1102",
       "no handle: Could not open KVB!", "check=1 info=1 cat=1", "0 channels, 0 values, KvbError"},
      {"TruncatedRecord", "v4 508", "6 channels, 1/1 described, 6/6 indexed",
       "open, recorded, locked", "5 reads, 2403 values", "check=1 info=0 cat=0",
       "6 channels, 2406 values"},
      {"StringLengthPastTable", "v4 508", "2 channels, 0/0 described, 2/2 indexed",
       "open, recorded, locked", "1 reads, 3 values", "check=1 info=0 cat=1",
       "2 channels, 6 values"},
      {"HugeChannelInitSize", "v4 508", "2 channels, 0/0 described, 2/2 indexed",
       "open, recorded, locked", "1 reads, 3 values", "check=1 info=0 cat=1",
       "2 channels, 6 values"},
      // The table holds less than one entry of that size: nothing to index.
      {"HugeValueSize", "v4 608", "7 channels, 1/1 described, 6/7 indexed",
       "open, recorded, locked", "6 reads, 2403 values, errors: Unsupported data format!",
       "check=1 info=0 cat=0", "7 channels, 2406 values, KvbError"},
      {"UnknownDataType", "v4 ok", "7 channels, 1/1 described, 6/7 indexed",
       "open, recorded, locked", "6 reads, 1803 values, errors: Unsupported data format!",
       "check=1 info=0 cat=1", "7 channels, 2406 values, KvbError"},
      {"MissingRunTable", "v4 306", "2 channels, 0/0 described, 2/2 indexed",
       "open, recorded, locked", "1 reads, 3 values, errors: Error while reading KVB!",
       "check=1 info=0 cat=1", "0 channels, 0 values, KvbError"},
      {"MissingStorage", "v0 5", "0 channels, 0/0 described, 0/0 indexed", "null 1102",
       "no handle: Could not open KVB!", "check=1 info=1 cat=1", "0 channels, 0 values, KvbError"},
      {"CyclicFatChain", "v4 606", "7 channels, 1/1 described, 6/6 indexed",
       "open, recorded, locked",
       "6 reads, 3 values, errors: Could not find channel data! Fatal error! "
       "Insufficient memory! Unsupported data format!",
       "check=1 info=0 cat=1", "7 channels, 6 values, KvbError"},
      {"DirectoryLoop", "v0 5", "0 channels, 0/0 described, 0/0 indexed", "null 1102",
       "no handle: Could not open KVB!", "check=1 info=1 cat=1", "0 channels, 0 values, KvbError"},
      {"StreamSizePastEnd", "v4 506", "2 channels, 0/0 described, 2/2 indexed",
       "open, recorded, locked", "1 reads, 3 values, errors: Error while reading KVB!",
       "check=1 info=0 cat=1", "0 channels, 0 values, KvbError"},
  };
  return cases;
}

class HostileFiles : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileFiles, EveryWayInGivesItsCode) {
  const Case& c = Cases()[GetParam()];
  const Bytes& sound = SoundFile(Dir());
  ASSERT_FALSE(sound.empty());
  const auto damage = Damages().find(c.name);
  ASSERT_NE(damage, Damages().end());
  const Bytes file = damage->second(sound);
  ASSERT_TRUE(damage->second(sound) == file) << "the damage is not repeatable";
  const std::string path = Dir() + "/" + c.name + ".kvb";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // KOVARD_HOSTILE_KEEP=<folder> keeps a copy of every file for a closer look.
  if (const char* keep = std::getenv("KOVARD_HOSTILE_KEEP"); keep && *keep) {
    stdfs::create_directories(keep);
    stdfs::copy_file(path, stdfs::path(keep) / (std::string(c.name) + ".kvb"),
                     stdfs::copy_options::overwrite_existing);
  }

  // Memory: no single allocation beyond a few times the file (the reader's blocks
  // and caches included), nor much more held at once.
  const size_t largest = (1u << 20) + 8 * file.size();
  const size_t held = (32u << 20) + 64 * file.size();
  const struct {
    const char* way;
    std::function<std::string()> body;
    const char* expected;
  } ways[] = {
      {"database", [&] { return ReadDatabase(path); }, c.database},
      {"descriptions", [&] { return ReadDescriptions(path); }, c.descriptions},
      {"writing", [&] { return WriteDatabase(path); }, c.writing},
      {"automation", [&] { return ReadAutomation(path); }, c.automation},
  };
  for (const auto& w : ways) {
    const Outcome o = InChild(w.body);
    EXPECT_EQ(o.text, w.expected) << w.way;
    EXPECT_LE(o.largest, largest) << w.way;
    EXPECT_LE(o.peak, held) << w.way;
  }
  uint64_t rssKb = 0;
  const std::string kvb = RunKvb(path, &rssKb);
  if (!kvb.empty()) {
    EXPECT_EQ(kvb, c.kvb) << "kvb";
    EXPECT_LE(rssKb, 512u * 1024) << "kvb";
  }
  rssKb = 0;
  const std::string python = RunPython(path, &rssKb);
  if (!python.empty()) {
    EXPECT_EQ(python, c.python) << "python";
    EXPECT_LE(rssKb, 512u * 1024) << "python";
  }
}

TEST(HostileFiles, TheTableHasEveryDamage) {
  std::set<std::string> named;
  for (const Case& c : Cases()) named.insert(c.name);
  for (const auto& [name, damage] : Damages()) EXPECT_TRUE(named.count(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFiles, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                           return std::string(Cases()[p.param].name);
                         });

}  // namespace
}  // namespace kovard::hostile
