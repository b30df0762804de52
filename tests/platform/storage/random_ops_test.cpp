// Thousands of random changes, in direct and transacted mode, checked against a
// model after every session and every reopen. KOVARD_LONG_TESTS=1 runs many more
// (the CTest "storage.random_long", label long).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/fs/mem_vfs.h"
#include "storage_kit.h"
#include "tree_ops.h"

namespace kovard::testkit {
namespace {

int Scale() {
  const char* v = std::getenv("KOVARD_LONG_TESTS");
  return v != nullptr && *v == '1' ? 25 : 1;
}

class RandomOps {
 public:
  explicit RandomOps(uint32_t seed) : rng_(seed) {}

  // A change that makes sense for the model as it is.
  TreeOp Next(const Node& root) {
    std::vector<std::u16string> at;  // a random existing storage
    const Node* cur = &root;
    while (Pick(3) != 0) {
      std::vector<std::u16string> subs;
      for (const auto& [n, k] : cur->kids)
        if (k.storage) subs.push_back(n);
      if (subs.empty()) break;
      at.push_back(subs[Pick(subs.size())]);
      cur = &cur->kids.at(at.back());
    }
    static const char* const kNames[] = {"a", "B", "c", "dd", "Ee", "fff", "\x05Info", "long name 0123"};
    std::u16string name = U(kNames[Pick(std::size(kNames))]);
    auto it = cur->kids.find(name);
    TreeOp op{TreeOp::PutStream, at, 0, 0, static_cast<uint32_t>(rng_())};
    op.path.push_back(name);
    if (it == cur->kids.end()) {
      op.kind = Pick(4) == 0 ? TreeOp::MakeStorage : TreeOp::PutStream;
      op.size = Size();
    } else if (it->second.storage) {
      op.kind = Pick(3) == 0 ? TreeOp::Destroy : TreeOp::MakeStorage;
      if (op.kind == TreeOp::MakeStorage) return Next(root);  // keep storages mostly
    } else {
      switch (Pick(6)) {
        case 0: op.kind = TreeOp::Destroy; break;
        case 1: case 2: op.kind = TreeOp::Resize; op.size = Size(); break;
        case 3: op.kind = TreeOp::PutStream; op.size = Size(); break;
        default:
          op.kind = TreeOp::WriteStream;
          op.offset = Pick(it->second.data.size() + 5000);
          op.size = Pick(9000);
      }
    }
    return op;
  }

  size_t Pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

 private:
  // Sizes gather around the mini-stream cutoff and the sector sizes.
  uint64_t Size() {
    switch (Pick(5)) {
      case 0: return Pick(130);
      case 1: return 4096 - 70 + Pick(140);
      case 2: return 512 * (1 + Pick(16)) + Pick(3) - 1;
      case 3: return 5000 + Pick(70000);
      default: return Pick(4096);
    }
  }
  std::mt19937 rng_;
};

struct RandomCase {
  uint16_t version;
  bool transacted;
};

class StorageRandomOps : public ::testing::TestWithParam<RandomCase> {};

TEST_P(StorageRandomOps, MatchesTheModelAfterEverySession) {
  const RandomCase c = GetParam();
  const int sessions = 30 * Scale();
  for (uint32_t seed : {1u, 2u, 3u}) {
    const uint32_t fullSeed = seed * 1000 + c.version * 10 + (c.transacted ? 1 : 0);
    SCOPED_TRACE("seed " + std::to_string(fullSeed));
    fs::MemVfs vfs;
    StgOptions opt;
    opt.vfs = &vfs;
    opt.majorVersion = c.version;
    const std::u16string path = u"/r.cfb";
    {
      ComPtr<IStorage> root;
      ASSERT_EQ(StgCreateDocfileEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                   opt, root.Out()), S_OK);
    }
    RandomOps gen(fullSeed);
    Node committed;  // what the file holds
    for (int session = 0; session < sessions; ++session) {
      SCOPED_TRACE("session " + std::to_string(session));
      ComPtr<IStorage> root;
      uint32_t mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | (c.transacted ? uint32_t{STGM_TRANSACTED} : 0u);
      ASSERT_EQ(StgOpenStorageEx(path.c_str(), mode, opt, root.Out()), S_OK);
      Node working = committed;
      std::string log;  // this session's steps, shown when it fails
      auto note = [&](const std::string& step) { log += "  " + step + "\n"; };
      const int ops = 5 + static_cast<int>(gen.Pick(40));
      for (int i = 0; i < ops; ++i) {
        TreeOp op = gen.Next(working);
        HRESULT hr = ApplyToStorage(root.get(), op);
        ASSERT_EQ(hr, S_OK) << "op " << i << " kind " << op.kind << " on " << A(op.path.back())
                            << " size " << op.size << " offset " << op.offset << ": " << Hex(hr);
        ApplyToModel(&working, op);
        static const char* const kKinds[] = {"mkstg", "put", "write", "resize", "rm"};
        std::string at;
        for (const auto& part : op.path) at += "/" + A(part);
        note(std::string(kKinds[op.kind]) + " " + at + " offset " + std::to_string(op.offset) +
             " size " + std::to_string(op.size) + " seed " + std::to_string(op.seed));
        if (gen.Pick(8) == 0) {  // the open file shows every change at once
          Node seen;
          std::string where;
          ASSERT_EQ(ReadTree(root.get(), &seen, &where), S_OK) << where;
          ASSERT_EQ(Diff(working, seen), "") << "after op " << i << ", session:\n" << log;
        }
        if (c.transacted && gen.Pick(10) == 0) {
          if (gen.Pick(2) == 0) {
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            committed = working;
            note("commit");
          } else {
            ASSERT_EQ(root->Revert(), S_OK);
            working = committed;
            note("revert");
          }
        }
      }
      switch (gen.Pick(3)) {
        case 0:  // commit explicitly
          note("commit, release");
          ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
          committed = working;
          break;
        case 1:  // release: direct mode keeps the changes, transacted drops them
          note("release");
          if (!c.transacted) committed = working;
          break;
        default:
          note(c.transacted ? "revert, release" : "commit, release");
          if (c.transacted) {
            ASSERT_EQ(root->Revert(), S_OK);
          } else {
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            committed = working;
          }
      }
      root.Reset();
      std::string d = CheckFile(A(path), committed, &vfs);
      ASSERT_EQ(d, "") << "after reopen; the session:\n" << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StorageRandomOps,
                         ::testing::Values(RandomCase{3, false}, RandomCase{3, true},
                                           RandomCase{4, false}, RandomCase{4, true}),
                         [](const ::testing::TestParamInfo<RandomCase>& p) {
                           return "v" + std::to_string(p.param.version) +
                                  (p.param.transacted ? "Transacted" : "Direct");
                         });

}  // namespace
}  // namespace kovard::testkit
