// Lookups and inserts through the per-storage name index: the tree written is the
// one a plain descent builds, and a handle's changes stay its own while other opens
// share the parsed state of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/fs/mem_vfs.h"
#include "platform/storage/directory.h"
#include "platform/storage/parsed_cache.h"
#include "storage_kit.h"

namespace kovard::testkit {
namespace {

using storage::ChildIndex;
using storage::DirEntry;
using storage::SiblingTree;

// Gives names[i] the stream id i + 1, because entry 0 is the root storage that the trees hang
// from. No links are set here; the tests build them through SiblingTree, so two calls with the
// same names start from equal arrays.
std::vector<DirEntry> Entries(const std::vector<std::u16string>& names) {
  std::vector<DirEntry> e(names.size() + 1);
  e[0].type = storage::kTypeRoot;
  for (size_t i = 0; i < names.size(); ++i) {
    e[i + 1].type = storage::kTypeStream;
    e[i + 1].name = names[i];
  }
  return e;
}

TEST(StorageNameIndex, IndexedInsertBuildsTheTreeOfADescent) {
  std::vector<std::u16string> ascending;
  // Shorter names sort first, so ch2 comes before ch10 and counting up is already sibling order.
  // Each new name is then the largest so far, and the reverse list makes each one the smallest.
  for (int i = 0; i < 300; ++i) ascending.push_back(U("ch" + std::to_string(i)));
  std::vector<std::u16string> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::u16string> shuffled = ascending;
  // The fixed seed gives the same order on every run, so a failure can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  // Lengths first, then uppercase order: these names interleave in sibling order.
  std::vector<std::u16string> mixed = {
      u"b", u"A", u"aa", u"Zz", u"c", u"\u00e9t\u00e9", u"_", u"B2", u"a1", u"\u00c9T\u00c9x",
      u"z"};
  for (const auto* names : {&ascending, &descending, &shuffled, &mixed}) {
    std::vector<DirEntry> plain = Entries(*names);
    std::vector<DirEntry> indexed = Entries(*names);
    // The reference tree: it is given no index, and its change callback does nothing.
    SiblingTree a(plain, [](uint32_t) {});
    std::vector<uint32_t> touched;
    SiblingTree b(indexed, [&touched](uint32_t s) { touched.push_back(s); });
    ChildIndex index;
    for (uint32_t sid = 1; sid < plain.size(); ++sid) {
      a.Insert(0, sid);
      // At this point the index holds the names already in the tree but not the new one, which is
      // added only after the insert. Keep that order.
      b.Insert(0, sid, index);
      index.emplace(indexed[sid].name, sid);
    }
    for (size_t i = 0; i < plain.size(); ++i) {
      // The links themselves are compared, since differently shaped trees can list the same names
      // in the same order.
      EXPECT_EQ(plain[i].left, indexed[i].left) << i;
      EXPECT_EQ(plain[i].right, indexed[i].right) << i;
      EXPECT_EQ(plain[i].child, indexed[i].child) << i;
    }
    // Each insert tells of the new node and of the one it hangs from.
    EXPECT_EQ(touched.size(), 2 * (plain.size() - 1));
    ChildIndex built;
    // Builds an index from the links alone. Equal size plus one hit per name means none was lost
    // or made up, and the ids can be checked against the other tree because both arrays number the
    // names alike.
    ASSERT_TRUE(b.BuildIndex(0, &built));
    ASSERT_EQ(built.size(), names->size());
    for (const std::u16string& n : *names) {
      ASSERT_EQ(built.count(n), 1u);
      EXPECT_EQ(built.at(n), a.Find(0, n));
    }
  }
}

TEST(StorageNameIndex, IndexedRemoveBuildsTheTreeOfASearch) {
  // Removals (and inserts between them) through the index and the tree's parents
  // leave the very links that searching removals leave, on long lists as on bushy
  // trees; the parents stay those of the tree.
  std::vector<std::u16string> names;
  for (int i = 0; i < 400; ++i) names.push_back(U("ch" + std::to_string(i)));
  std::vector<std::u16string> shuffled = names;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  std::vector<std::u16string> descending(names.rbegin(), names.rend());
  for (const auto* order : {&names, &descending, &shuffled}) {
    std::vector<DirEntry> plain = Entries(*order);
    std::vector<DirEntry> fast = Entries(*order);
    SiblingTree a(plain, [](uint32_t) {});
    SiblingTree b(fast, [](uint32_t) {});
    ChildIndex index;
    // Indexed by stream id, with one slot for each directory entry; kNoStream stands for no known
    // parent. Insert and Remove on b keep it up to date.
    storage::ParentLinks parents(fast.size(), storage::kNoStream);
    std::vector<uint32_t> present;
    for (uint32_t sid = 1; sid < plain.size(); ++sid) {
      a.Insert(0, sid);
      b.Insert(0, sid, index, &parents);
      index.emplace(fast[sid].name, sid);
      present.push_back(sid);
    }
    std::mt19937 rng(5);
    std::vector<uint32_t> gone;
    for (int step = 0; step < 1200; ++step) {
      // While both lists hold something, about two steps in three remove, so the tree shrinks by
      // roughly one entry every three steps and is tested at many sizes from 400 down. An empty
      // list forces the other choice, so the list picked from is never empty and the modulo below
      // never divides by zero.
      const bool remove = gone.empty() || (!present.empty() && rng() % 3 != 0);
      std::vector<uint32_t>& from = remove ? present : gone;
      const size_t pick = rng() % from.size();
      const uint32_t sid = from[pick];
      from.erase(from.begin() + static_cast<std::ptrdiff_t>(pick));
      if (remove) {
        a.Remove(0, sid);
        // The name leaves the index before the tree removal, so Remove sees an index of the other
        // names only, just as Insert does.
        index.erase(fast[sid].name);
        b.Remove(0, sid, index, &parents);
        gone.push_back(sid);
      } else {
        a.Insert(0, sid);
        b.Insert(0, sid, index, &parents);
        index.emplace(fast[sid].name, sid);
        present.push_back(sid);
      }
      // Every entry is compared after each step, removed ones included, so leftover links in a
      // removed entry must agree too. ASSERT stops at the first step that differs, before later
      // steps blur the cause.
      for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i].left, fast[i].left) << "step " << step << ", entry " << i;
        ASSERT_EQ(plain[i].right, fast[i].right) << "step " << step << ", entry " << i;
        ASSERT_EQ(plain[i].child, fast[i].child) << "step " << step << ", entry " << i;
      }
    }
    storage::ParentLinks walked(fast.size(), storage::kNoStream);
    ASSERT_TRUE(b.BuildParents(0, &walked));
    // Only ids still in the tree are compared; what the slots of removed entries hold does not
    // matter.
    for (uint32_t sid : present) EXPECT_EQ(parents[sid], walked[sid]) << sid;
    std::vector<uint32_t> inOrder;
    ASSERT_TRUE(b.InOrder(0, &inOrder));
    EXPECT_EQ(inOrder.size(), present.size());
  }
}

TEST(StorageNameIndex, RemoveWithParentsThatDoNotMatchTheTree) {
  // Parents that went out of step with the tree: the removal searches, and the
  // links it leaves are those of a search.
  std::vector<std::u16string> names;
  // n100 to n149 all have the same length, so only their characters decide the order.
  for (int i = 0; i < 50; ++i) names.push_back(U("n" + std::to_string(100 + i)));
  std::shuffle(names.begin(), names.end(), std::mt19937(3));
  std::vector<DirEntry> plain = Entries(names);
  std::vector<DirEntry> fast = Entries(names);
  SiblingTree a(plain, [](uint32_t) {});
  SiblingTree b(fast, [](uint32_t) {});
  ChildIndex index;
  storage::ParentLinks parents(fast.size(), storage::kNoStream);
  for (uint32_t sid = 1; sid < plain.size(); ++sid) {
    a.Insert(0, sid);
    b.Insert(0, sid, index, &parents);
    index.emplace(fast[sid].name, sid);
  }
  // Wrong whatever the tree looks like: if 3 is the true parent it becomes 4, otherwise it becomes
  // 3.
  parents[20] = parents[20] == 3 ? 4 : 3;  // a wrong parent
  parents[30] = storage::kNoStream;        // an unknown one
  // Ids 20 and 30 have the spoiled parents; 1 and 40 follow to show that later removals still
  // match the plain tree.
  for (uint32_t sid : {20u, 30u, 1u, 40u}) {
    a.Remove(0, sid);
    index.erase(fast[sid].name);
    b.Remove(0, sid, index, &parents);
  }
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].left, fast[i].left) << i;
    EXPECT_EQ(plain[i].right, fast[i].right) << i;
    EXPECT_EQ(plain[i].child, fast[i].child) << i;
  }
}

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// Transacted, so changes wait for Commit and Revert can drop them.
constexpr uint32_t kTx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
constexpr uint32_t kRO = STGM_READ | STGM_SHARE_DENY_WRITE;

// Builds one committed file, with 200 streams in g and 3 in h, and keeps the expected tree in
// want_. The parsed cache belongs to the whole process, so it is cleared before and after each
// test.
class StorageSharedState : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::ParsedCache::Process().Clear();
    o_.vfs = &mem_;
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileEx(U(path_).c_str(), kRW | STGM_CREATE, o_, root.Out()), S_OK);
    for (const char* st : {"g", "h"}) {
      ComPtr<IStorage> sub;
      ASSERT_EQ(root->CreateStorage(U(st).c_str(), kRW, sub.Out()), S_OK);
      Node& model = want_.kids[U(st)];
      for (int i = 0; i < (st[0] == 'g' ? 200 : 3); ++i) {
        std::u16string name = U(std::string(st) + std::to_string(i));
        ComPtr<IStream> s;
        ASSERT_EQ(sub->CreateStream(name.c_str(), kRW, s.Out()), S_OK);
        // Seed and length both follow i, from 100 bytes for g0 to 299 for g199, so a lookup that
        // returns a neighbouring stream shows up as a difference.
        Bytes data = Pattern(static_cast<uint32_t>(i), 100 + static_cast<size_t>(i));
        uint32_t n = 0;
        ASSERT_EQ(s->Write(data.data(), static_cast<uint32_t>(data.size()), &n), S_OK);
        model.kids[name] = Node{false, data, {}};
      }
    }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  void TearDown() override { storage::ParsedCache::Process().Clear(); }

  // Each call is a fresh open, released on return, so it goes through the cache again. Returns an
  // empty string on success, otherwise the step that failed and its code.
  std::string Read(Node* out) {
    ComPtr<IStorage> root;
    HRESULT hr = StgOpenStorageEx(U(path_).c_str(), kRO, o_, root.Out());
    if (FAILED(hr)) return "open " + Hex(hr);
    std::string where;
    hr = ReadTree(root.get(), out, &where);
    return FAILED(hr) ? "read " + Hex(hr) + " at " + where : "";
  }

  // Changes through a writer that took its state from the cache: a stream added
  // and one removed in g, h replaced by a new storage k (which may take h's entry).
  void Change(IStorage* root, Node* model) {
    ComPtr<IStorage> g;
    ASSERT_EQ(root->OpenStorage(u"g", kRW, g.Out()), S_OK);
    ComPtr<IStream> s;
    // g0 to g199 exist, so this name is new. The stream stays empty, which the model below
    // records.
    ASSERT_EQ(g->CreateStream(u"g200", kRW, s.Out()), S_OK);
    s.Reset();
    ASSERT_EQ(g->DestroyElement(u"g5"), S_OK);
    EXPECT_EQ(g->OpenStream(u"g5", kRW, s.Out()), STG_E_FILENOTFOUND);
    ASSERT_EQ(g->OpenStream(u"G7", kRW, s.Out()), S_OK);  // names match without case
    s.Reset();
    g.Reset();
    ASSERT_EQ(root->DestroyElement(u"h"), S_OK);
    ComPtr<IStorage> k;
    ASSERT_EQ(root->CreateStorage(u"k", kRW, k.Out()), S_OK);
    // If k took over h's entry, an index still kept for the old h would find h1 here.
    EXPECT_EQ(k->OpenStream(u"h1", kRW, s.Out()), STG_E_FILENOTFOUND);
    ASSERT_EQ(k->CreateStream(u"k0", kRW, s.Out()), S_OK);
    model->kids[u"g"].kids[u"g200"] = Node{false, {}, {}};
    model->kids[u"g"].kids.erase(u"g5");
    model->kids.erase(u"h");
    model->kids[u"k"].kids[u"k0"] = Node{false, {}, {}};
  }

  fs::MemVfs mem_;
  StgOptions o_;
  const std::string path_ = "/db.kvb";
  Node want_;
};

// Readers fill the cache first, then a writer makes the same changes twice, once reverted and once
// committed. Only the commit may alter what later opens see.
TEST_F(StorageSharedState, AWritersChangesDoNotReachOpensThatShareTheState) {
  Node got;
  ASSERT_EQ(Read(&got), "");  // parses and keeps the state
  ASSERT_EQ(Read(&got), "");  // shares it
  EXPECT_EQ(Diff(want_, got), "");
  Node changed = want_;
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageEx(U(path_).c_str(), kTx, o_, root.Out()), S_OK);
    Change(root.get(), &changed);
    std::string where;
    Node seen;
    // Read through the writer's own handle, which must show its uncommitted changes.
    ASSERT_EQ(ReadTree(root.get(), &seen, &where), S_OK) << where;
    EXPECT_EQ(Diff(changed, seen), "");
    ASSERT_EQ(root->Revert(), S_OK);
    ASSERT_EQ(ReadTree(root.get(), &seen, &where), S_OK) << where;
    EXPECT_EQ(Diff(want_, seen), "") << "after revert";
  }  // released without a commit
  ASSERT_EQ(Read(&got), "");
  EXPECT_EQ(Diff(want_, got), "") << "after the writer let go";
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageEx(U(path_).c_str(), kTx, o_, root.Out()), S_OK);
    // Starts again from the committed tree. Change can succeed a second time only if the first
    // round left nothing behind, since g5 and h must still be there to destroy.
    changed = want_;
    Change(root.get(), &changed);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  // A new open must now show the commit and not the state cached before it.
  ASSERT_EQ(Read(&got), "");
  EXPECT_EQ(Diff(changed, got), "") << "after the commit";
  EXPECT_EQ(CheckFile(path_, changed, &mem_), "");
}

}  // namespace
}  // namespace kovard::testkit
