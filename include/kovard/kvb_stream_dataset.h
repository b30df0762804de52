#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kovard/dataset_block_reader.h"
#include "kovard/export.h"
#include "kovard/kvb_stream_base.h"
#include "kovard/kvb_types.h"

KOVARD_API_BEGIN
namespace kovard {

class CQXChannel;

// One sample table in the storage "DataSet": fixed-size entries of a value and the
// step index (int32), little-endian and packed:
//   types 0, 4, 8: ChannelValSize bytes of value, index (files before version 3:
//                  no index, it reads as 1)
//   type 1: double, index          type 2: real part, imaginary part, index
//   types 5, 6: int32, index       type 7: one byte, index
// Type 3 and codes above 8 have no entries.
//
// Numeric samples wait in typed pending lists (already packed as they are stored)
// and reach the file in one write per flush; structured values go to the memory
// buffer. Buffered reading copies the table in chunks of at most 61440 bytes that
// end on an entry boundary (a chunk holds one whole entry when an entry is larger).
class KOVARD_API CKVBStreamDataSet : public CKVBStreamBase {
 public:
  // Entry sizes of the numeric types.
  static constexpr uint32_t kRealEntrySize = 12;
  static constexpr uint32_t kCplxEntrySize = 20;
  static constexpr uint32_t kIntegEntrySize = 8;
  static constexpr uint32_t kCharEntrySize = 5;
  // Pending real entries beyond this many bytes make the next Store flush the
  // whole database first.
  static constexpr uint64_t kMaxPendingRealBytes = 102400;
  // Bytes ahead of the end of a pending list that storing an entry brings into the
  // cache.
  static constexpr size_t kPrefetchAhead = 256;

  CKVBStreamDataSet(CKVBase* database, const char* name, eKVBStreamModeType mode, int32_t dataType,
                    int32_t channelValSize);

  // The current entry. Each setter fills the value fields of its kind and the index.
  int Set(double value, int32_t index);          // type 1
  int Set(double re, double im, int32_t index);  // type 2
  int Set(int value, int32_t index);             // types 5, 6
  int Set(char value, int32_t index);            // type 7
  // Types 0, 4, 8: a copy of size bytes becomes the value block (none for size 0)
  // and ChannelValSize := size. 0 when memory runs out (then no block, size 0).
  int Set(int32_t size, const unsigned char* bytes, int32_t index);
  // Types 4, 8: the description's current values become the value block; without
  // values the block is left as it was. The index is set either way.
  int Set(CQXChannel* channel, int32_t index);

  // Real samples, the common case, go straight into the room made ahead in the
  // pending list, inline, so that a recording loop makes no call per sample; the
  // rest (other types, no room left, a flush due) goes through StoreRealAhead or
  // Store().
  KOVARD_API int Store(double value, int32_t index) {
    m_dRealVal = value;  // what Set(value, index) does
    m_lIndex = index;
    if (m_lDataType != 1) return Store();
    if constexpr (std::endian::native == std::endian::little) {
      unsigned char* const at = m_pRealAt;
      const unsigned char* const begin = m_pendingReal.data();
      const unsigned char* const end = begin + m_pendingReal.size();
      if (at && end - at >= static_cast<ptrdiff_t>(kRealEntrySize) &&
          at - begin <= static_cast<ptrdiff_t>(kMaxPendingRealBytes)) [[likely]] {
        // The entry as the table holds it (little-endian): the value, the index.
        std::memcpy(at, &value, sizeof value);
        std::memcpy(at + sizeof value, &index, sizeof index);
        m_pRealAt = at + kRealEntrySize;
        // The lists of a recording are filled side by side, one entry each a
        // step: asking for the line a few entries on hides most of the wait for
        // it (a prefetch past the list's memory does no harm).
        __builtin_prefetch(
            reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + kPrefetchAhead), 1, 3);
        return 1;
      }
    }
    return StoreRealAhead(value, index);
  }
  int Store(double re, double im, int32_t index);
  int Store() override;
  int32_t Flush() override;
  int Load() override;
  // Decodes one entry at the adapter's position; 0 at the end of the table and for
  // an incomplete entry.
  int iLoad(COleStreamFile* file);
  using CKVBStreamBase::iLoad;
  // Starts buffered reading over; the file stream is not positioned. 0 without a
  // buffer.
  int SeekToBegin() override;
  int ReInitValues() override;
  // The entry index of the current entry.
  int32_t GetID() override { return m_lIndex; }
  void SetID(int32_t index) override { m_lIndex = index; }
  int CreateStream() override;
  int OpenStream() override;
  // 1 when OpenStream on a read-only database would open the table; nothing is
  // opened.
  int FindStream();
  void EmptyWriteBufferTemporary() override;

  double GetRealVal() const { return m_dRealVal; }
  double GetImagVal() const { return m_dImagVal; }
  int GetIntegVal() const { return m_nIntegVal; }
  char GetCharVal() const { return m_cCharVal; }
  // The value block of the current entry; null when there is none.
  unsigned char* GetChannelVal() { return m_aChannelVal.empty() ? nullptr : m_aChannelVal.data(); }

  int32_t GetDataType() const { return m_lDataType; }
  void SetDataType(int32_t type) { m_lDataType = type; }
  int32_t GetChannelValSize() const { return m_lChannelValSize; }
  void SetChannelValSize(int32_t size) { m_lChannelValSize = size; }

  // Bytes of one entry for DataType and ChannelValSize (0: no entries).
  int32_t GetSizeOfEntry() const;
  // Whole entries in the stored table (pending ones are not counted); 0 when the
  // file or the table cannot be opened. Needs a database with the Read bit.
  int32_t GetNumberOfEntries();
  // Byte length of the memory buffer; 0 without one.
  uint64_t GetBufSize() const { return m_pMemStream ? m_pMemStream->GetSize() : 0; }

  // Byte size and count of the pending real-valued samples (what the database's
  // buffer check adds up).
  uint64_t GetPendingRealSize() const {
    return m_pRealAt ? static_cast<uint64_t>(m_pRealAt - m_pendingReal.data())
                     : m_pendingReal.size();
  }
  uint64_t GetPendingRealCount() const { return GetPendingRealSize() / kRealEntrySize; }
  // Any samples waiting in the pending lists.
  bool HasPendingSamples() const {
    return GetPendingRealSize() != 0 || !m_pendingCplx.empty() || !m_pendingInteg.empty() ||
           !m_pendingChar.empty();
  }

  // ---- Data reduction ----
  // Stores the current entry only when its value differs from the last one stored:
  // numeric types compare with the last pending entry (so the first value after a
  // flush is always stored; a NaN always counts as changed), the types 0, 4 and 8
  // with the previous value block, which outlives flushes (ReInitValues drops it).
  // 1, or 0 with code 607 when memory runs out.
  int Store_Reduce();
  // On a database in buffered reading, makes the entry that holds at step current
  // (GetID then gives that entry's index); a step before the first entry changes
  // nothing. 1, or 0 with code 608 (and ReInitEntry) when the table cannot be
  // looked up. Outside buffered reading: 1, nothing changed.
  int Load_Reduce(int32_t step);
  // The block reader of the table; null for the types without entries.
  CDataSetBlockReader* GetBlockReader() const { return m_pBlockReader.get(); }
  // ---- end of data reduction ----

 protected:
  // The types whose entries wait in the memory buffer (0, 4, 8).
  static bool IsBlockType(int32_t type) { return type == 0 || type == 4 || type == 8; }
  // The pending list of the data set's type, holding exactly its entries; null for
  // the types without one.
  std::vector<unsigned char>* PendingList();
  // Real samples are stored into room made ahead at the end of their list (see
  // m_pRealAt); this cuts the list back to its entries. PendingList does it first;
  // whatever else changes the list directly must do it first too.
  void SettleRealList();
  // Store(value, index) when the room is used up, the list must flush first or
  // there is no room yet: settles, flushes if need be, makes room and stores.
  [[gnu::noinline]] int StoreRealAhead(double value, int32_t index);
  // Entry size of the pending list of the data set's type (0: no list).
  uint32_t PendingEntrySize() const;

  // Handing a flushed list over without copying it, for a stream that keeps what it
  // flushed until the file is committed (taken: what it keeps of list).
  // FlushListInto writes list (the pending list) to the open table like Flush; when
  // the bytes are in the table they move to the end of taken (without a copy when
  // taken is empty) and list is empty; otherwise both stay as they were.
  // PrependList puts taken in front of list (without a copy when list is empty).
  // RecycleList: taken is part of the file now; its room serves list again when list
  // has none of its own and taken is no larger than a list that flushes normally.
  // Both leave taken empty.
  int32_t FlushListInto(std::vector<unsigned char>& list, std::vector<unsigned char>& taken);
  static void PrependList(std::vector<unsigned char>& list, std::vector<unsigned char>& taken);
  static void RecycleList(std::vector<unsigned char>& list, std::vector<unsigned char>& taken);
  // Appends the bytes of list to the open table in one write: 0 when they are in
  // it, the failure (negative) when the write failed (the table keeps its old
  // length), 1 when no table is open. The table is closed afterwards.
  int32_t WriteList(const std::vector<unsigned char>& list);

  // Bytes of one entry as the table of this file's version holds it.
  uint32_t StoredEntrySize() const;
  // ReInitValues for an entry that could not be read: ChannelValSize stays, since
  // it belongs to the table and not to the entry, so that counting the entries and
  // reading the table again still see whole entries.
  int ReInitEntry();
  // Copies the next chunk of the table into the buffer (file opened and closed
  // around it); 0 after setting the code of the step that failed.
  int CopyChunk();
  // Cuts a chunk back to whole entries, or completes the one entry it holds part of
  // when an entry is larger than a chunk. The table is still open.
  int WholeEntries();

  // What storing a real sample touches, together in one cache line: a recording
  // stores into many data sets side by side.
  alignas(64) int32_t m_lDataType;
  int32_t m_lIndex = 0;  // of the current entry
  double m_dRealVal = 0.0;
  std::vector<unsigned char> m_pendingReal;
  // Where the next real entry goes while m_pendingReal has room made ahead (zeros
  // after this point, not entries); null when the list holds exactly its entries.
  unsigned char* m_pRealAt = nullptr;

  std::vector<unsigned char> m_aPrevValue;
  int32_t m_lChannelValSize;
  uint64_t m_nReadPos = 0;
  uint64_t m_nTableLength = 0;
  std::vector<unsigned char> m_pendingCplx;
  std::vector<unsigned char> m_pendingInteg;
  std::vector<unsigned char> m_pendingChar;
  // The rest of the current entry.
  double m_dImagVal = 0.0;
  int m_nIntegVal = 0;
  char m_cCharVal = 0;
  std::vector<unsigned char> m_aChannelVal;
  // Made with the data set, after the type and value size above are set.
  std::unique_ptr<CDataSetBlockReader> m_pBlockReader = CDataSetBlockReader::ForDataSet(this);
};

}  // namespace kovard
KOVARD_API_END
