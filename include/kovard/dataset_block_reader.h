// Looking up the entry that holds at a step in a sample table stored with data
// reduction, without reading the whole table.
//
// The table is seen as blocks of N whole entries (N = 102400 / entry size, at least
// one), B = N x entry size bytes each; block k covers the bytes k*B to (k+1)*B - 1.
// The first lookup reads the table once, block by block, and keeps the index of each
// block's first entry. A lookup then reads the one block that holds the step (the
// file opened read-only and closed again around the read); lookups that fall into
// the range of the cached block are served from memory. The index is not refreshed:
// entries appended later are found only inside the last indexed block's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard {

class CKVBase;
class CKVBStreamDataSet;

class KOVARD_API CDataSetBlockReader {
 public:
  // Largest block in bytes, unless one entry is larger.
  static constexpr uint32_t kMaxBlockBytes = 102400;

  // Takes the entry size of the data set as it is now; nothing is read yet.
  CDataSetBlockReader(CKVBStreamDataSet* dataSet, CKVBase* database);
  CDataSetBlockReader(const CDataSetBlockReader&) = delete;
  CDataSetBlockReader& operator=(const CDataSetBlockReader&) = delete;

  // The reader of a data set of a type with entries (0, 1, 2, 4 to 8); null for the
  // other types and when memory runs out.
  static std::unique_ptr<CDataSetBlockReader> ForDataSet(CKVBStreamDataSet* dataSet);

  // Reads the block at byte pos into the block buffer and moves pos past it; 0 when
  // the file or the table cannot be opened or read, or pos is at the table's end.
  int ReadBlock(uint64_t& pos);
  // Allocates the block buffer and indexes the table; 0 when memory runs out.
  int BuildIndex();
  // The block buffer, holding the block in which step falls; null when step lies
  // before the first entry, and null with *failed set when the table has no entries
  // or cannot be read.
  const unsigned char* FindBlock(int32_t step, bool* failed = nullptr);

  uint32_t GetEntrySize() const { return m_nEntrySize; }
  uint32_t GetEntriesPerBlock() const { return m_nEntriesPerBlock; }
  uint32_t GetBlockSize() const { return m_nBlockSize; }
  // Entries of the cached block.
  uint32_t GetEntryCount() const { return m_nEntryCount; }
  // Element k: the index of the first entry of block k.
  const std::vector<int32_t>& GetBlockIndex() const { return m_aBlockIndex; }

 private:
  // The index of the entry at byte offset offset of the block buffer.
  int32_t IndexAt(size_t offset) const;

  CKVBStreamDataSet* m_pDataSet;
  CKVBase* m_pDatabase;
  std::vector<unsigned char> m_aBlock;
  int32_t m_lFirstIndex = 0;
  int32_t m_lLastStep = 0;
  std::vector<int32_t> m_aBlockIndex;
  uint32_t m_nEntrySize;
  uint32_t m_nEntriesPerBlock;
  uint32_t m_nEntryCount = 0;
  uint32_t m_nBlockSize;
};

}  // namespace kovard
KOVARD_API_END
