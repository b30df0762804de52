// The set of free units an allocation table hands out: the same units, in the same
// order (lowest first), as an ordered set given the same calls, at every word
// boundary, and a copy that goes its own way.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "platform/storage/unit_set.h"

namespace kovard::storage {
namespace {

// Each step is a row of data that runs against a UnitSet and a std::set side by side, with the
// std::set giving the expected answer. Apply makes one change to both and compares what a take
// returns; the other steps return nothing to compare, so their effect shows up in later takes, in
// size checks and in ExpectSame. The table cases start from empty sets and are compared at the
// end, while the random run keeps one pair through all its steps.
enum class Op { Insert, Erase, Take, Below, From, Clear };

// Take and Clear ignore u, so the table gives them 0.
struct Step {
  Op op;
  uint32_t u;
};

// Applies one step to both and checks that they agree on what it returned.
void Apply(const Step& s, UnitSet& set, std::set<uint32_t>& model) {
  switch (s.op) {
    case Op::Insert:
      set.insert(s.u);
      model.insert(s.u);
      break;
    case Op::Erase:
      set.erase(s.u);
      model.erase(s.u);
      break;
    case Op::Take: {
      uint32_t got = 0;
      // On two empty sets both sides are false and got is not looked at. The guard below also
      // keeps begin() from being dereferenced on an empty model.
      ASSERT_EQ(set.TakeLowest(&got), !model.empty());
      if (!model.empty()) {
        EXPECT_EQ(got, *model.begin());
        model.erase(model.begin());
      }
      break;
    }
    case Op::Below:
      set.EraseBelow(s.u);
      // The bound itself stays: with 10 and 11 present, Below 11 removes only 10.
      model.erase(model.begin(), model.lower_bound(s.u));
      break;
    case Op::From:
      set.EraseFrom(s.u);
      // Here the bound goes too: with 5, 70 and 71 present, From 71 leaves 5 and 70.
      model.erase(model.lower_bound(s.u), model.end());
      break;
    case Op::Clear:
      set.clear();
      model.clear();
      break;
  }
}

// Both arguments are copies, because the check drains the set and the caller's must stay as it
// was.
void ExpectSame(UnitSet set, std::set<uint32_t> model) {
  ASSERT_EQ(set.size(), model.size());
  ASSERT_EQ(set.empty(), model.empty());
  for (uint32_t u : model) EXPECT_TRUE(set.contains(u)) << u;
  // Taking everything gives the units in order.
  uint32_t got = 0;
  for (uint32_t u : model) {
    ASSERT_TRUE(set.TakeLowest(&got));
    EXPECT_EQ(got, u);
  }
  // After as many takes as the model has units, nothing may be left.
  EXPECT_FALSE(set.TakeLowest(&got));
}

struct Case {
  const char* label;
  std::vector<Step> steps;
};

// In the first case the takes return 3, 64 and then 1, which was inserted after them, leaving 200.
const Case kCases[] = {
    {"lowest first, across words",
     {{Op::Insert, 200},
      {Op::Insert, 3},
      {Op::Insert, 64},
      {Op::Take, 0},
      {Op::Take, 0},
      {Op::Insert, 1},
      {Op::Take, 0}}},
    {"insert twice counts once", {{Op::Insert, 63}, {Op::Insert, 63}, {Op::Erase, 63}}},
    {"erase of what is not there",
     {{Op::Erase, 5}, {Op::Erase, 5000}, {Op::Insert, 7}, {Op::Erase, 8}}},
    {"a lower unit after a take",
     {{Op::Insert, 130}, {Op::Take, 0}, {Op::Insert, 0}, {Op::Insert, 129}}},
    {"erase below at word ends",
     {{Op::Insert, 63},
      {Op::Insert, 64},
      {Op::Insert, 127},
      {Op::Insert, 128},
      {Op::Below, 64},
      {Op::Below, 128}}},
    {"erase below mid-word and past the end",
     {{Op::Insert, 10}, {Op::Insert, 11}, {Op::Below, 11}, {Op::Insert, 90}, {Op::Below, 100000}}},
    {"erase from at word ends",
     {{Op::Insert, 63}, {Op::Insert, 64}, {Op::Insert, 128}, {Op::From, 128}, {Op::From, 64}}},
    {"erase from mid-word, then insert beyond",
     {{Op::Insert, 5},
      {Op::Insert, 70},
      {Op::Insert, 71},
      {Op::From, 71},
      {Op::Insert, 300},
      {Op::Take, 0}}},
    {"erase from zero, then use again",
     {{Op::Insert, 2}, {Op::Insert, 900}, {Op::From, 0}, {Op::Take, 0}, {Op::Insert, 4}}},
    {"erase from past the end", {{Op::Insert, 1}, {Op::From, 5000}}},
    {"take all, then lower", {{Op::Insert, 500}, {Op::Take, 0}, {Op::Take, 0}, {Op::Insert, 2}}},
    {"clear",
     {{Op::Insert, 100}, {Op::Take, 0}, {Op::Insert, 300}, {Op::Clear, 0}, {Op::Insert, 1}}},
};

TEST(StorageUnitSet, AgreesWithAnOrderedSet) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    UnitSet set;
    std::set<uint32_t> model;
    for (const Step& s : c.steps) Apply(s, set, model);
    ExpectSame(set, model);
  }
}

TEST(StorageUnitSet, AgreesWithAnOrderedSetOverRandomSteps) {
  // The fixed seed repeats the same steps on every run, so a reported step number can be reached
  // again.
  std::mt19937 rng(21);
  UnitSet set;
  std::set<uint32_t> model;
  for (int i = 0; i < 20000; ++i) {
    const auto u = static_cast<uint32_t>(rng() % 700);
    const auto r = static_cast<uint32_t>(rng() % 100);
    // Out of 100 draws, 45 insert, 20 erase, 30 take, 2 each cut below or from u, and 1 clears.
    const Op op = r < 45   ? Op::Insert
                  : r < 65 ? Op::Erase
                  : r < 95 ? Op::Take
                  : r < 97 ? Op::Below
                  : r < 99 ? Op::From
                           : Op::Clear;
    Apply({op, u}, set, model);
    ASSERT_EQ(set.size(), model.size()) << "step " << i;
  }
  ExpectSame(set, model);
}

TEST(StorageUnitSet, ACopyGoesItsOwnWay) {
  UnitSet a;
  for (uint32_t u : {3u, 70u, 140u}) a.insert(u);
  UnitSet b = a;
  uint32_t got = 0;
  ASSERT_TRUE(b.TakeLowest(&got));
  EXPECT_EQ(got, 3u);
  // The copy now differs from a both by a removed unit and by an added one, so shared state would
  // show in either direction.
  b.insert(1);
  EXPECT_TRUE(a.contains(3));
  EXPECT_FALSE(a.contains(1));
  ExpectSame(a, {3, 70, 140});
  ExpectSame(b, {1, 70, 140});
}

}  // namespace
}  // namespace kovard::storage
