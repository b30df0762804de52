// Data reduction of a sample table: storing a value only when it changed, and
// looking up the value that holds at a step.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <new>

#include "kovard/error_codes.h"
#include "kovard/kvb_stream_dataset.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "platform/storage/format.h"

namespace kovard {
namespace {

// Reported by Store_Reduce when a value buffer cannot be allocated.
constexpr uint32_t kStoreError = KVBTableError(kKVBKindDataSet, kKVBStepStore);
constexpr uint32_t kLoadError = KVBTableError(kKVBKindDataSet, kKVBStepLoad);

double GetDouble(const unsigned char* p) { return std::bit_cast<double>(storage::Get64(p)); }

}  // namespace

int CKVBStreamDataSet::Store_Reduce() try {
  KOVARD_EDGE;
  bool changed = true;
  switch (m_lDataType) {
    case 1:
    case 2:
    case 5:
    case 6:
    case 7: {
      const std::vector<unsigned char>& list = *PendingList();
      if (list.empty()) break;
      const unsigned char* last = list.data() + list.size() - PendingEntrySize();
      switch (m_lDataType) {
        case 1: changed = GetDouble(last) != m_dRealVal; break;
        case 2: changed = GetDouble(last) != m_dRealVal || GetDouble(last + 8) != m_dImagVal; break;
        case 7: changed = static_cast<char>(last[0]) != m_cCharVal; break;
        default: changed = static_cast<int>(storage::Get32(last)) != m_nIntegVal; break;
      }
      break;
    }
    case 0:
    case 4:
    case 8: {
      const size_t size = m_lChannelValSize > 0 ? static_cast<size_t>(m_lChannelValSize) : 0;
      try {
        if (m_aChannelVal.size() < size) m_aChannelVal.resize(size, 0);  // as Store writes it
      } catch (const std::bad_alloc&) {
        SetLastKVBError(kStoreError);
        return 0;
      }
      changed = m_aPrevValue.empty() || m_aPrevValue.size() != size ||
                !std::equal(m_aPrevValue.begin(), m_aPrevValue.end(), m_aChannelVal.begin());
      if (!changed) break;
      if (!Store()) return 0;
      try {
        m_aPrevValue.assign(m_aChannelVal.begin(),
                            m_aChannelVal.begin() + static_cast<ptrdiff_t>(size));
      } catch (const std::bad_alloc&) {
        std::vector<unsigned char>().swap(m_aPrevValue);
        SetLastKVBError(kStoreError);
        return 0;
      }
      return 1;
    }
    default: return 1;
  }
  if (changed) return Store();  // Store flushes the database first when it must
  if (GetPendingRealSize() > kMaxPendingRealBytes) DbFlush();
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::Load_Reduce(int32_t step) try {
  KOVARD_EDGE;
  if (!DbIsModeRead() || !DbIsModeBuffered()) return 1;
  if (!IsKVBDataType(m_lDataType)) return 1;  // no entries
  bool failed = !m_pBlockReader;
  const unsigned char* block = failed ? nullptr : m_pBlockReader->FindBlock(step, &failed);
  if (!block) {
    if (!failed) return 1;  // before the first entry
    SetLastKVBError(kLoadError);
    ReInitEntry();
    return 0;
  }
  const uint32_t entrySize = m_pBlockReader->GetEntrySize();
  const uint32_t count = m_pBlockReader->GetEntryCount();
  auto indexAt = [&](uint32_t i) {
    return static_cast<int32_t>(storage::Get32(block + size_t{i} * entrySize + entrySize - 4));
  };
  uint32_t taken = count - 1;  // every entry below step: the last one
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t index = indexAt(i);
    if (index == step) {
      taken = i;
      break;
    }
    if (index > step) {
      taken = i == 0 ? count : i - 1;  // the block's first entry is never above step
      break;
    }
  }
  if (taken >= count) {
    SetLastKVBError(kLoadError);
    ReInitEntry();
    return 0;
  }
  const unsigned char* e = block + size_t{taken} * entrySize;
  const int32_t index = indexAt(taken);
  switch (m_lDataType) {
    case 1: Set(GetDouble(e), index); break;
    case 2: Set(GetDouble(e), GetDouble(e + 8), index); break;
    case 5:
    case 6: Set(static_cast<int>(storage::Get32(e)), index); break;
    case 7: Set(static_cast<char>(e[0]), index); break;
    default:
      if (!Set(static_cast<int32_t>(entrySize - 4), e, index)) {
        SetLastKVBError(kLoadError);
        ReInitEntry();
        return 0;
      }
      break;
  }
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard
