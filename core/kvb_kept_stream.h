// Flushed data that a stream keeps until the commit that makes it part of the file.
//
// A stream's Flush empties its buffer once the bytes are in the open file, but they
// become part of the file only when the file is committed. The registry therefore
// makes every stream object as a CKVBKeptStream of its record class: just before
// the database lets a stream flush, the stream keeps a copy of what is pending; a
// commit that succeeds drops the copy, a commit that fails makes it pending again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kovard/kvb_streams.h"

namespace kovard {

class CKVBKeep {
 public:
  virtual ~CKVBKeep() = default;
  // Records or samples wait to be flushed.
  virtual bool HasPending() const = 0;
  // Copies what is pending (before the stream's Flush), after what is kept already.
  virtual void KeepPending() = 0;
  // The flush did not take what the last KeepPending copied: that copy goes.
  virtual void ForgetLastKept() = 0;
  // The commit failed: what was kept is pending again, ahead of anything newer.
  virtual void RestoreKept() = 0;
  // The commit succeeded (or the flush did not take the data): forget the copy.
  virtual void DropKept() = 0;
};

// Bytes of a stream from its beginning; the position is left at the end.
std::vector<unsigned char> KVBReadAll(CStreamBase& stream);
// Puts kept in front of what stream holds; the position is left at the end.
void KVBPrepend(CStreamBase& stream, const std::vector<unsigned char>& kept);

template <class T>
class CKVBKeptStream final : public T, public CKVBKeep {
 public:
  using T::T;

  bool HasPending() const override {
    if (this->m_pMemStream && this->m_pMemStream->IsOpen() && this->m_pMemStream->GetSize() > 0) {
      return true;
    }
    if constexpr (std::is_same_v<T, CKVBStreamDataSet>) return this->HasPendingSamples();
    return false;
  }

  void KeepPending() override {
    // A commit may follow several flushes (a deletion flushes before and during its
    // work): each adds its copy after the earlier ones.
    m_last = {m_buffer.size(), m_real.size(), m_cplx.size(), m_integ.size(), m_char.size()};
    if (this->m_pMemStream && this->m_pMemStream->IsOpen() && this->m_pMemStream->GetSize() > 0) {
      const std::vector<unsigned char> bytes = KVBReadAll(*this->m_pMemStream);
      m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    }
    if constexpr (std::is_same_v<T, CKVBStreamDataSet>) {
      Append(m_real, this->m_pendingReal);
      Append(m_cplx, this->m_pendingCplx);
      Append(m_integ, this->m_pendingInteg);
      Append(m_char, this->m_pendingChar);
    }
  }

  void ForgetLastKept() override {
    m_buffer.resize(m_last[0]);
    m_real.resize(m_last[1]);
    m_cplx.resize(m_last[2]);
    m_integ.resize(m_last[3]);
    m_char.resize(m_last[4]);
  }

  void RestoreKept() override {
    if (!m_buffer.empty() && this->m_pMemStream && this->m_pMemStream->IsOpen()) {
      KVBPrepend(*this->m_pMemStream, m_buffer);
    }
    if constexpr (std::is_same_v<T, CKVBStreamDataSet>) {
      Prepend(this->m_pendingReal, m_real);
      Prepend(this->m_pendingCplx, m_cplx);
      Prepend(this->m_pendingInteg, m_integ);
      Prepend(this->m_pendingChar, m_char);
    }
    DropKept();
  }

  void DropKept() override {
    std::vector<unsigned char>().swap(m_buffer);
    std::vector<unsigned char>().swap(m_real);
    std::vector<unsigned char>().swap(m_cplx);
    std::vector<unsigned char>().swap(m_integ);
    std::vector<unsigned char>().swap(m_char);
  }

 private:
  friend struct KVBKeptStreamTestAccess;

  static void Append(std::vector<unsigned char>& kept, const std::vector<unsigned char>& list) {
    kept.insert(kept.end(), list.begin(), list.end());
  }
  static void Prepend(std::vector<unsigned char>& list, std::vector<unsigned char>& kept) {
    if (kept.empty()) return;
    kept.insert(kept.end(), list.begin(), list.end());
    list.swap(kept);
  }

  std::vector<unsigned char> m_buffer;
  std::vector<unsigned char> m_real, m_cplx, m_integ, m_char;
  std::array<size_t, 5> m_last{};  // the sizes before the last KeepPending
};

}  // namespace kovard
