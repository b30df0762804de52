// Walking chains of an allocation table: a chain that loops, leaves the table, ends
// early or runs on is refused, whatever its shape, and a refused walk leaves nothing
// behind that changes the next one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/storage/fat.h"
#include "platform/storage/format.h"

namespace kovard::storage {
namespace {

constexpr uint32_t E = kEndOfChain;
constexpr uint64_t kToEnd = UINT64_MAX;

struct WalkCase {
  const char* label;
  std::vector<uint32_t> entries;
  uint32_t start;
  uint64_t count;
  uint32_t limit;
  bool ok;
  std::vector<uint32_t> units;  // when ok
};

const WalkCase kCases[] = {
    {"to the end", {1, 2, E}, 0, kToEnd, 100, true, {0, 1, 2}},
    {"exact count", {3, E, E, 1}, 0, 3, 100, true, {0, 3, 1}},
    {"count stops before a loop", {1, 2, 0}, 0, 3, 100, true, {0, 1, 2}},
    {"empty to the end", {E}, E, kToEnd, 100, true, {}},
    {"nothing of nothing", {E}, 5, 0, 100, true, {}},
    {"loop to the start", {1, 2, 0}, 0, kToEnd, 100, false, {}},
    {"loop into the middle", {1, 2, 3, 4, 2}, 0, kToEnd, 100, false, {}},
    {"loop into the middle, counted", {1, 2, 3, 4, 2}, 0, 6, 100, false, {}},
    {"unit that points at itself", {0}, 0, 2, 100, false, {}},
    {"ends before its count", {1, E}, 0, 3, 100, false, {}},
    {"leaves the table", {1, 900, E}, 0, kToEnd, 100, false, {}},
    {"reaches past the limit", {1, 5, E, E, E, E}, 0, kToEnd, 4, false, {}},
    {"starts past the limit", {E, E, E}, 2, 1, 2, false, {}},
    {"free unit in the chain", {1, kFreeSect}, 0, 3, 100, false, {}},
};

AllocTable Table(std::vector<uint32_t> entries) {
  AllocTable t;
  t.Reset(std::move(entries), 128);
  return t;
}

TEST(StorageAllocTable, WalkRefusesEveryBadChain) {
  const AllocTable good = Table({1, 2, 3, 4, 5, E});
  const std::vector<uint32_t> goodUnits{0, 1, 2, 3, 4, 5};
  for (const WalkCase& c : kCases) {
    SCOPED_TRACE(c.label);
    const AllocTable t = Table(c.entries);
    std::vector<uint32_t> out;
    // Twice, with a walk of a sound chain over the same units between: what one
    // walk marks must not reach the next.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(t.Walk(c.start, c.count, c.limit, &out), c.ok) << "round " << round;
      if (c.ok) {
        EXPECT_EQ(out, c.units);
      }
      ASSERT_TRUE(good.Walk(0, kToEnd, 100, &out));
      EXPECT_EQ(out, goodUnits);
    }
  }
}

TEST(StorageAllocTable, WalkOfALongChainInBigSteps) {
  // A chain through a big table that jumps about (as a recording's interleaved
  // streams do), and the same chain turned back on itself near its end.
  const uint32_t n = 200000;
  std::vector<uint32_t> entries(n, kFreeSect);
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < n; i += 7) order.push_back((i * 7919u) % n);
  std::vector<uint8_t> seen(n, 0);
  std::vector<uint32_t> chain;
  for (uint32_t u : order)
    if (seen[u] == 0) {
      seen[u] = 1;
      chain.push_back(u);
    }
  for (size_t i = 0; i + 1 < chain.size(); ++i) entries[chain[i]] = chain[i + 1];
  entries[chain.back()] = E;
  std::vector<uint32_t> out;
  {
    const AllocTable t = Table(entries);
    ASSERT_TRUE(t.Walk(chain[0], kToEnd, n, &out));
    EXPECT_EQ(out, chain);
    ASSERT_TRUE(t.Walk(chain[0], chain.size(), n, &out));
    EXPECT_EQ(out, chain);
  }
  entries[chain.back()] = chain[chain.size() / 2];
  const AllocTable looped = Table(entries);
  EXPECT_FALSE(looped.Walk(chain[0], kToEnd, n, &out));
  EXPECT_FALSE(looped.Walk(chain[0], chain.size() + 1, n, &out));
  EXPECT_TRUE(looped.Walk(chain[0], chain.size(), n, &out)) << "the loop lies past the count";
}

}  // namespace
}  // namespace kovard::storage
