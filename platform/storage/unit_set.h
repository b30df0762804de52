// A set of unit numbers kept as one bit per unit: the free units an allocation
// table may hand out. Copying it is one copy of its words, however many units it
// holds (the tables are copied into the process's cache of parsed files at every
// commit and back at the next open), and the lowest unit is found without a walk
// over those below it that were taken already.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovard::storage {

class UnitSet {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Memory the set holds.
  size_t MemoryBytes() const { return words_.capacity() * sizeof(uint64_t); }
  bool contains(uint32_t u) const {
    const size_t w = u >> 6;
    return w < words_.size() && (words_[w] & Bit(u)) != 0;
  }

  void clear() {
    words_.clear();
    count_ = 0;
    low_ = 0;
  }

  // Adds u (std::bad_alloc when the set must grow and there is no memory).
  void insert(uint32_t u) {
    const size_t w = u >> 6;
    if (w >= words_.size()) words_.resize(w + 1, 0);
    if ((words_[w] & Bit(u)) != 0) return;
    words_[w] |= Bit(u);
    ++count_;
    low_ = std::min(low_, w);
  }

  void erase(uint32_t u) {
    const size_t w = u >> 6;
    if (w >= words_.size() || (words_[w] & Bit(u)) == 0) return;
    words_[w] &= ~Bit(u);
    --count_;
  }

  // Takes the lowest unit out of the set; false when it is empty.
  bool TakeLowest(uint32_t* u) {
    if (count_ == 0) return false;
    while (words_[low_] == 0) ++low_;  // a unit is there: the walk ends within the words
    const auto bit = static_cast<uint32_t>(std::countr_zero(words_[low_]));
    words_[low_] &= words_[low_] - 1;
    --count_;
    *u = static_cast<uint32_t>(low_ << 6) + bit;
    return true;
  }

  // Removes every unit below n.
  void EraseBelow(uint32_t n) {
    const size_t whole = std::min<size_t>(n >> 6, words_.size());
    for (size_t w = 0; w < whole; ++w) Drop(w, ~uint64_t{0});
    if (whole < words_.size() && (n & 63) != 0) Drop(whole, Bit(n) - 1);
  }

  // Removes every unit from n on.
  void EraseFrom(uint32_t n) {
    const size_t w = n >> 6;
    if (w >= words_.size()) return;
    if ((n & 63) != 0) Drop(w, ~(Bit(n) - 1));
    for (size_t k = (n & 63) != 0 ? w + 1 : w; k < words_.size(); ++k) Drop(k, ~uint64_t{0});
    words_.resize((n & 63) != 0 ? w + 1 : w);  // no allocation: it only shrinks
    low_ = std::min(low_, words_.size());
    if (count_ == 0) low_ = 0;
  }

 private:
  static uint64_t Bit(uint32_t u) { return uint64_t{1} << (u & 63); }
  // Clears the bits of mask in word w.
  void Drop(size_t w, uint64_t mask) {
    count_ -= static_cast<size_t>(std::popcount(words_[w] & mask));
    words_[w] &= ~mask;
  }

  std::vector<uint64_t> words_;
  size_t count_ = 0;
  size_t low_ = 0;  // no unit lies in a word below this one
};

}  // namespace kovard::storage
