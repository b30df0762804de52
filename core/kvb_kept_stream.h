// Flushed data that a stream keeps until the commit that makes it part of the file.
//
// A stream's Flush empties its buffer once the bytes are in the open file, but they
// become part of the file only when the file is committed. The registry therefore
// makes every stream object as a KvbKeptStream of its record class: the database
// lets a stream flush through FlushAndKeep, which keeps what the flush handed to the
// file; a commit that succeeds drops it, a commit that fails makes it pending again.
// A data set's pending list is not copied: the list itself is kept, and the commit
// gives its room back to the data set for the next samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovard/kvb_streams.h"

namespace kovard {

class KvbKeep {
 public:
  virtual ~KvbKeep() = default;
  // Records or samples wait to be flushed.
  virtual bool HasPending() const = 0;
  // The stream's Flush (into its open table), keeping what reached the table after
  // what is kept already: a commit may follow several flushes (a deletion flushes
  // before and during its work). What the flush did not take stays pending and is
  // not kept. The result is the Flush's.
  virtual int32_t FlushAndKeep() = 0;
  // The commit failed: what was kept is pending again, ahead of anything newer.
  virtual void RestoreKept() = 0;
  // The commit succeeded: what was kept is part of the file.
  virtual void DropKept() = 0;
};

// Bytes of a stream from its beginning; the position is left at the end.
std::vector<unsigned char> KVBReadAll(CStreamBase& stream);
// Puts kept in front of what stream holds; the position is left at the end.
void KVBPrepend(CStreamBase& stream, const std::vector<unsigned char>& kept);
// Appends bytes and then what from holds to the end of to.
void KVBAppend(CStreamBase& to, const std::vector<unsigned char>& bytes, CStreamBase& from);

template <class T>
class KvbKeptStream final : public T, public KvbKeep {
 public:
  using T::T;

  bool HasPending() const override {
    if (HasBuffered()) return true;
    if constexpr (kIsDataSet) return this->HasPendingSamples();
    return false;
  }

  ~KvbKeptStream() override { delete m_pKeptMem; }

  int32_t FlushAndKeep() override {
    if constexpr (kIsDataSet) {
      if (std::vector<unsigned char>* list = this->PendingList()) {
        for (auto& [pending, kept] : Lists()) {
          if (pending == list) return this->FlushListInto(*list, *kept);
        }
      }
      if (!T::IsBlockType(this->GetDataType())) return this->Flush();
    }
    // Records and structured samples wait in the memory buffer.
    bool written = false;
    const int32_t result = this->WriteBuffer(written);
    if (written) KeepBuffer();
    return result;
  }

  void RestoreKept() override {
    CStreamMemory*& mem = this->m_pMemStream;
    if (m_pKeptMem && mem && mem->IsOpen() && m_pKeptMem->IsOpen()) {
      // Kept, then what a second flush kept, then anything newer.
      KVBAppend(*m_pKeptMem, m_buffer, *mem);
      std::swap(mem, m_pKeptMem);
    } else if (!m_buffer.empty() && mem && mem->IsOpen()) {
      KVBPrepend(*mem, m_buffer);
    }
    ForgetKeptBuffer();
    if constexpr (kIsDataSet) {
      this->SettleRealList();
      for (auto& [pending, kept] : Lists()) T::PrependList(*pending, *kept);
    }
  }

  void DropKept() override {
    ForgetKeptBuffer();
    if constexpr (kIsDataSet) {
      this->SettleRealList();
      for (auto& [pending, kept] : Lists()) T::RecycleList(*pending, *kept);
    }
  }

 private:
  friend struct KvbKeptStreamTestAccess;
  static constexpr bool kIsDataSet = std::is_same_v<T, CKVBStreamDataSet>;

  bool HasBuffered() const {
    return this->m_pMemStream && this->m_pMemStream->IsOpen() && this->m_pMemStream->GetSize() > 0;
  }

  // The flushed memory buffer is kept as it is and the stream goes on with an empty
  // one; a second flush before the commit (or no memory for a new buffer) keeps a
  // copy instead. The stream's buffer is empty afterwards.
  void KeepBuffer() {
    CStreamMemory*& mem = this->m_pMemStream;
    if (!m_pKeptMem) {
      auto* fresh = new (std::nothrow) CStreamMemory();
      if (fresh && fresh->Create()) {
        m_pKeptMem = mem;
        mem = fresh;
        return;
      }
      delete fresh;
    }
    const std::vector<unsigned char> bytes = KVBReadAll(*mem);
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    mem->GetFile()->SetLength(0);
  }
  void ForgetKeptBuffer() {
    std::vector<unsigned char>().swap(m_buffer);
    delete m_pKeptMem;
    m_pKeptMem = nullptr;
  }

  // Each pending list of a data set with what is kept of it (whatever the data
  // set's type is when the commit ends, each goes back to its own list).
  using ListPair = std::pair<std::vector<unsigned char>*, std::vector<unsigned char>*>;
  std::array<ListPair, 4> Lists() {
    return {{{&this->m_pendingReal, &m_real},
             {&this->m_pendingCplx, &m_cplx},
             {&this->m_pendingInteg, &m_integ},
             {&this->m_pendingChar, &m_char}}};
  }

  CStreamMemory* m_pKeptMem = nullptr;  // the flushed memory buffer
  std::vector<unsigned char> m_buffer;  // what later flushes took from the buffer
  std::vector<unsigned char> m_real, m_cplx, m_integ, m_char;  // flushed pending lists
};

}  // namespace kovard
