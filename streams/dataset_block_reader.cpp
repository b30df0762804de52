// The block index of a sample table and the lookup of the block in which a step
// falls.
#include "kovard/dataset_block_reader.h"

#include <algorithm>
#include <new>

#include "kovard/kvb_stream_dataset.h"
#include "kovard/kvbase.h"
#include "platform/out_of_memory.h"
#include "platform/storage/format.h"
#include "streams/record_codec.h"

namespace kovard {
namespace {

bool HasEntries(int32_t type) { return type >= 0 && type <= 8 && type != 3; }

// Last covered step of the last block: below every first index, so that a lookup
// that falls into the last block reads it again (entries may have been appended).
constexpr int32_t kReadAgain = -2;

}  // namespace

CDataSetBlockReader::CDataSetBlockReader(CKVBStreamDataSet* dataSet, CKVBase* database)
    : m_pDataSet(dataSet), m_pDatabase(database) {
  const int32_t size = dataSet ? dataSet->GetSizeOfEntry() : 0;
  m_nEntrySize = size > 0 ? static_cast<uint32_t>(size) : 0;
  // An entry larger than the largest block makes a block of its own.
  m_nEntriesPerBlock = m_nEntrySize ? std::max<uint32_t>(1, kMaxBlockBytes / m_nEntrySize) : 0;
  m_nBlockSize = m_nEntrySize * m_nEntriesPerBlock;
}

std::unique_ptr<CDataSetBlockReader> CDataSetBlockReader::ForDataSet(CKVBStreamDataSet* dataSet) {
  if (!dataSet || !HasEntries(dataSet->GetDataType())) return nullptr;
  return std::unique_ptr<CDataSetBlockReader>(
      new (std::nothrow) CDataSetBlockReader(dataSet, dataSet->GetDatabase()));
}

int32_t CDataSetBlockReader::IndexAt(size_t offset) const {
  return static_cast<int32_t>(storage::Get32(m_aBlock.data() + offset + m_nEntrySize - 4));
}

int CDataSetBlockReader::ReadBlock(uint64_t& pos) try {
  KOVARD_EDGE;
  if (!m_pDatabase || !m_pDataSet || m_aBlock.empty() || m_nBlockSize == 0) return 0;
  CKVBase& db = *m_pDatabase;
  if (!db.OpenREx(1)) {
    db.CloseEx();
    return 0;
  }
  db.OpenStorages();
  if (!m_pDataSet->OpenStream()) {
    db.CloseEx();
    return 0;
  }
  CStreamFile* table = m_pDataSet->GetStream();
  COleStreamFile* file = table->GetFile();
  const uint64_t length = file->GetLength();
  int ok = 0;
  if (length > 0 && pos < length) {
    const uint64_t n = std::min<uint64_t>(length - pos, m_nBlockSize);
    // The buffer grows with the blocks that the table really holds.
    bool room = m_aBlock.size() >= n;
    if (!room) {
      try {
        m_aBlock.resize(static_cast<size_t>(n));
        room = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (room && SUCCEEDED(file->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr))) {
      RecordReader reader(file);
      if (reader.Bytes(m_aBlock.data(), static_cast<size_t>(n))) {
        m_nEntryCount = static_cast<uint32_t>(n / m_nEntrySize);
        pos += n;
        ok = 1;
      }
    }
  }
  table->Close();
  db.CloseEx();
  return ok;
}
KOVARD_OUT_OF_MEMORY(0)

int CDataSetBlockReader::BuildIndex() try {
  KOVARD_EDGE;
  if (m_nBlockSize == 0) return 0;
  // The buffer starts no longer than kMaxBlockBytes and grows only with what the
  // table holds (ReadBlock): a damaged record may claim an entry size far beyond it.
  try {
    m_aBlock.assign(std::min(m_nBlockSize, kMaxBlockBytes), 0);
  } catch (const std::bad_alloc&) {
    std::vector<unsigned char>().swap(m_aBlock);
    return 0;
  }
  m_aBlockIndex.clear();
  uint64_t pos = 0;
  // A block without a whole entry (the incomplete end of a table) adds nothing.
  while (ReadBlock(pos) && m_nEntryCount > 0) {
    try {
      m_aBlockIndex.push_back(IndexAt(0));
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  // The buffer holds the last block read, not a cached one.
  m_lFirstIndex = 0;
  m_lLastStep = 0;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

const unsigned char* CDataSetBlockReader::FindBlock(int32_t step, bool* failed) try {
  KOVARD_EDGE;
  if (failed) *failed = false;
  auto fail = [&]() -> const unsigned char* {
    if (failed) *failed = true;
    return nullptr;
  };
  if (m_aBlock.empty() && !BuildIndex()) return fail();
  if (m_lFirstIndex < step && step <= m_lLastStep) return m_aBlock.data();
  if (m_aBlockIndex.empty()) return fail();
  const auto above = std::find_if(m_aBlockIndex.begin(), m_aBlockIndex.end(),
                                  [step](int32_t first) { return first > step; });
  if (above == m_aBlockIndex.begin()) return nullptr;  // before the first entry
  const auto k = static_cast<uint64_t>(above - m_aBlockIndex.begin()) - 1;
  uint64_t pos = k * m_nBlockSize;
  // Until the block is in the buffer, nothing is cached.
  m_lFirstIndex = 0;
  m_lLastStep = 0;
  if (!ReadBlock(pos) || m_nEntryCount == 0) return fail();
  m_lFirstIndex = m_aBlockIndex[k];
  if (above == m_aBlockIndex.end()) {
    m_lLastStep = kReadAgain;
  } else {
    m_lLastStep = *above - 1;
  }
  return m_aBlock.data();
}
KOVARD_OUT_OF_MEMORY(nullptr)

}  // namespace kovard
