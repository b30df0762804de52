// A vector shared between copies until one of them changes it (copy on write).
// Handles that only read a big file share its tables with the process's cache of
// parsed files instead of copying them at every open.
//
// Reads through a const reference never copy; any non-const access makes this
// holder's own copy first when the entries are shared, so a reference taken that
// way stays valid until the holder is shared again (Share or a copy of the holder).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kovard::storage {

template <class T>
class CowVector {
 public:
  // An empty one needs no memory of its own: it shares the one empty vector.
  CowVector() : v_(Empty()) {}
  explicit CowVector(std::vector<T> v) : v_(std::make_shared<std::vector<T>>(std::move(v))) {}

  size_t size() const { return v_->size(); }
  bool empty() const { return v_->empty(); }
  size_t capacity() const { return v_->capacity(); }
  const T* data() const { return v_->data(); }
  const T& operator[](size_t i) const { return (*v_)[i]; }
  T& operator[](size_t i) { return Own()[i]; }
  const std::vector<T>& entries() const { return *v_; }

  // The entries for changing: copied first when they are shared.
  std::vector<T>& Own() {
    if (v_.use_count() != 1) v_ = std::make_shared<std::vector<T>>(*v_);
    // Every vector held here was made non-const, by make_shared above.
    return const_cast<std::vector<T>&>(*v_);
  }
  void resize(size_t n) { Own().resize(n); }
  void resize(size_t n, const T& value) { Own().resize(n, value); }
  void assign(size_t n, const T& value) { Own().assign(n, value); }
  // Needs no memory: the entries are emptied in place, or the one shared empty
  // vector is taken.
  void clear() {
    if (v_.use_count() == 1) {
      const_cast<std::vector<T>&>(*v_).clear();
      return;
    }
    v_ = Empty();
  }

  // Shares the entries (until either side changes them).
  std::shared_ptr<const std::vector<T>> Share() const { return v_; }
  void Adopt(std::shared_ptr<const std::vector<T>> v) {
    if (v) v_ = std::move(v);
    else clear();
  }

 private:
  static const std::shared_ptr<const std::vector<T>>& Empty() {
    static const std::shared_ptr<const std::vector<T>> empty = std::make_shared<std::vector<T>>();
    return empty;
  }

  std::shared_ptr<const std::vector<T>> v_;  // never null
};

}  // namespace kovard::storage
