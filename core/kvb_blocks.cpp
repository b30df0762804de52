// Block access to samples: a whole data set moves between its table of change
// entries and a dense array of samples. Writing encodes in one pass and appends in
// one stream write; reading goes through the table in pieces, each expanded
// straight into the caller's array: the table's bytes in place where the storage can
// show them so, else pieces of about 1 MiB, so that a read holds at most one piece
// of the table beside its result. A large table is cut into parts that threads of
// their own read and expand at the same time, each into the samples its entries name
// (one piece per part beside the result).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "platform/env/env.h"
#include "platform/out_of_memory.h"
#include "platform/storage/format.h"
#include "platform/storage/stream_object.h"
#include "streams/record_codec.h"

namespace kovard {
namespace {

constexpr uint32_t kRawMode = 2;
constexpr uint32_t kIndexSize = 4;
// The largest entry that a table read in parts may have.
constexpr size_t kMaxPartEntry = size_t{64} << 10;

using Buffer = std::unique_ptr<unsigned char[]>;

// An uninitialised buffer (pages that are never touched cost nothing); null when
// memory runs out.
Buffer Allocate(uint64_t bytes) {
  if (bytes > SIZE_MAX) return nullptr;
  return Buffer(new (std::nothrow) unsigned char[bytes ? static_cast<size_t>(bytes) : 1]);
}

// The open table of a data set.
COleStreamFile* TableOf(CKVBStreamDataSet* set) {
  CStreamFile* table = set->GetStream();
  return table && table->IsOpen() ? table->GetFile() : nullptr;
}

// bytes from pos of the table on into out; false on a short read.
bool ReadBytesAt(COleStreamFile* file, uint64_t pos, void* out, uint64_t bytes) {
  if (bytes == 0) return true;
  if (pos > INT64_MAX || FAILED(file->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr)))
    return false;
  RecordReader reader(file);
  return reader.Bytes(out, static_cast<size_t>(bytes));
}

// Reads n entries of entrySize bytes from entry start of the table on (the start of
// the table by default), piece by piece: take(piece, first, m) gets entries first to
// first + m - 1 and returns whether it wants more. The pieces are the table's bytes in place where
// the storage can show them so (large tables in runs of sectors), else pieces of about 1 MiB read
// into a buffer; an entry split between two pieces is put together on the side.
// False when the table gives fewer bytes than asked for.
template <class Take>
bool ReadPieces(COleStreamFile* file, uint64_t n, size_t entrySize, Take&& take,
                uint64_t start = 0) {
  if (n == 0 || entrySize == 0) return true;
  if (n > UINT64_MAX / entrySize || start > INT64_MAX / entrySize) return false;
  const uint64_t bytes = n * entrySize;
  Buffer split = Allocate(entrySize);
  if (!split ||
      FAILED(file->Seek(static_cast<int64_t>(start * entrySize), STREAM_SEEK_SET, nullptr)))
    return false;
  size_t part = 0;         // bytes of the split entry so far
  uint64_t first = start;  // the next entry
  bool more = true;
  uint64_t got = 0;
  const HRESULT hr = storage::VisitStream(
      file->GetStream(), bytes,
      [&](const uint8_t* p, size_t len) {
        if (part > 0) {
          const size_t k = std::min(entrySize - part, len);
          std::memcpy(split.get() + part, p, k);
          part += k;
          p += k;
          len -= k;
          if (part < entrySize) return true;
          part = 0;
          if (!take(static_cast<const unsigned char*>(split.get()), static_cast<size_t>(first),
                    size_t{1}))
            return more = false;
          ++first;
        }
        const size_t m = len / entrySize;
        if (m > 0) {
          if (!take(p, static_cast<size_t>(first), m)) return more = false;
          first += m;
        }
        part = len - m * entrySize;
        std::memcpy(split.get(), p + m * entrySize, part);
        return true;
      },
      &got);
  return SUCCEEDED(hr) && (!more || got == bytes);
}

// Appends bytes at the table's end; when not all of them arrive, the table is cut
// back to its old length so that it never ends in part of an entry.
bool Append(COleStreamFile* file, const void* bytes, uint64_t size) {
  if (size == 0) return true;
  const uint64_t oldLength = file->GetLength();
  HRESULT hr = file->Seek(0, STREAM_SEEK_END, nullptr);
  if (SUCCEEDED(hr)) {
    RecordWriter writer(file);
    writer.Bytes(bytes, static_cast<size_t>(size));
    hr = writer.Finish();
  }
  if (FAILED(hr)) {
    file->SetLength(oldLength);
    return false;
  }
  return true;
}

int32_t IndexOf(const unsigned char* entry, size_t entrySize) {
  return static_cast<int32_t>(storage::Get32(entry + entrySize - kIndexSize));
}

double DoubleAt(const unsigned char* p) { return std::bit_cast<double>(storage::Get64(p)); }

// ---- expansion ----

// Dense samples of a fixed value size V (V 0: the size is given at run time); out
// holds the samples from sample first (1-based) on.
template <size_t V>
class DenseSink {
 public:
  DenseSink(void* out, size_t size, uint64_t first = 1)
      : m_out(static_cast<unsigned char*>(out)), m_size(V ? V : size), m_first(first) {}
  // Sample k (1-based) takes the value at the start of entry.
  void Take(uint64_t k, const unsigned char* entry) { std::memcpy(At(k), entry, Size()); }
  // Samples k, k + 1, ... take the values of the entries from entry on, at most max
  // of them, while each entry's index names its sample; returns how many did.
  size_t TakeRun(uint64_t k, const unsigned char* entry, size_t entrySize, size_t max) {
    // Locals only in the loop: stores through unsigned char may alias any member.
    unsigned char* out = At(k);
    const size_t size = Size();
    size_t i = 0;
    for (; i < max; ++i, entry += entrySize, out += size) {
      if (static_cast<int64_t>(IndexOf(entry, entrySize)) != static_cast<int64_t>(k + i)) break;
      std::memcpy(out, entry, size);
    }
    return i;
  }
  // Samples from to to take the value at the start of entry.
  void Fill(uint64_t from, uint64_t to, const unsigned char* entry) {
    if constexpr (V != 0) {
      unsigned char value[V];
      std::memcpy(value, entry, V);
      for (uint64_t k = from; k <= to; ++k) std::memcpy(At(k), value, V);
    } else {
      for (uint64_t k = from; k <= to; ++k) std::memcpy(At(k), entry, m_size);
    }
  }
  // Samples from to to repeat sample from - 1 (from is at least 2).
  void Repeat(uint64_t from, uint64_t to) { Fill(from, to, At(from - 1)); }

 private:
  size_t Size() const { return V ? V : m_size; }
  unsigned char* At(uint64_t k) const { return m_out + (k - m_first) * Size(); }
  unsigned char* m_out;
  size_t m_size;
  uint64_t m_first;
};

// Complex samples into two arrays of doubles; a null array is left out.
class SplitSink {
 public:
  SplitSink(double* re, double* im) : m_re(re), m_im(im) {}
  void Take(uint64_t k, const unsigned char* entry) { Fill(k, k, entry); }
  size_t TakeRun(uint64_t k, const unsigned char* entry, size_t entrySize, size_t max) {
    double* re = m_re;
    double* im = m_im;
    size_t i = 0;
    for (; i < max; ++i, entry += entrySize) {
      if (static_cast<int64_t>(IndexOf(entry, entrySize)) != static_cast<int64_t>(k + i)) break;
      if (re) re[k + i - 1] = DoubleAt(entry);
      if (im) im[k + i - 1] = DoubleAt(entry + 8);
    }
    return i;
  }
  void Fill(uint64_t from, uint64_t to, const unsigned char* entry) {
    if (m_re) std::fill(m_re + from - 1, m_re + to, DoubleAt(entry));
    if (m_im) std::fill(m_im + from - 1, m_im + to, DoubleAt(entry + 8));
  }
  void Repeat(uint64_t from, uint64_t to) {
    if (m_re) std::fill(m_re + from - 1, m_re + to, m_re[from - 2]);
    if (m_im) std::fill(m_im + from - 1, m_im + to, m_im[from - 2]);
  }

 private:
  double* m_re;
  double* m_im;
};

// Produces count samples from n entries (n >= 1, the first with index 1), fed piece
// by piece in order. The cursor entry's index decides for sample k: equal, the
// sample takes its value and the cursor moves on; greater, the sample repeats the
// one before; 0, the sample is not written and the cursor moves on; smaller (the
// last entry, or a table whose indices go back), the sample takes its value. The
// cursor never moves past the last entry, whose value therefore holds to the end.
// Runs of samples are written at once.
template <class Sink>
class Expander {
 public:
  Expander(size_t n, size_t entrySize, uint64_t count, Sink& sink)
      : m_n(n), m_entrySize(entrySize), m_count(count), m_sink(sink) {}

  // Entries first to first + m - 1 (the piece after the one fed before); whether the
  // samples still want entries beyond them.
  bool Feed(const unsigned char* piece, size_t first, size_t m) {
    const size_t end = first + m;
    // The last entry is always left to Step.
    const size_t runEnd = std::min(end, m_n - 1);
    while (!m_done && m_k <= m_count && m_cursor < end) {
      // The common case first: a run of entries for one sample after the other.
      const size_t stop =
          static_cast<size_t>(std::min<uint64_t>(runEnd, m_cursor + (m_count - m_k + 1)));
      if (m_cursor < stop) {
        const size_t taken = m_sink.TakeRun(m_k, piece + (m_cursor - first) * m_entrySize,
                                            m_entrySize, stop - m_cursor);
        m_k += taken;
        m_cursor += taken;
      }
      if (m_k <= m_count && m_cursor < end) Step(piece + (m_cursor - first) * m_entrySize);
    }
    return !m_done && m_k <= m_count;
  }

 private:
  void Step(const unsigned char* entry) {
    const int64_t index = IndexOf(entry, m_entrySize);
    const bool last = m_cursor + 1 == m_n;
    const uint64_t k = m_k;
    if (index == static_cast<int64_t>(k)) {
      m_sink.Take(m_k++, entry);
      if (!last) {
        ++m_cursor;
      } else if (m_k <= m_count) {
        m_sink.Fill(m_k, m_count, entry);
        m_done = true;
      }
    } else if (index > static_cast<int64_t>(k)) {
      const uint64_t to = std::min(static_cast<uint64_t>(index) - 1, m_count);
      m_sink.Repeat(k, to);
      m_k = to + 1;
    } else if (index == 0) {
      ++m_k;
      if (last) {
        m_done = true;  // no further sample is written
      } else {
        ++m_cursor;
      }
    } else {
      m_sink.Fill(k, m_count, entry);
      m_done = true;
    }
  }

  size_t m_n;
  size_t m_entrySize;
  uint64_t m_count;
  Sink& m_sink;
  size_t m_cursor = 0;
  uint64_t m_k = 1;
  bool m_done = false;
};

// Samples that are not kept.
struct NoSink {
  void Take(uint64_t, const unsigned char*) {}
  size_t TakeRun(uint64_t, const unsigned char*, size_t, size_t) { return 0; }
  void Fill(uint64_t, uint64_t, const unsigned char*) {}
  void Repeat(uint64_t, uint64_t) {}
};

// Reads n entries (n >= 1) and expands them into count samples through sink; 0 on a
// short read or when the table does not start at index 1. Entries after the last
// one the samples need are still read, as a check of the table.
template <class Sink>
int ReadExpanded(COleStreamFile* file, size_t n, size_t entrySize, uint64_t count, Sink& sink) {
  Expander<Sink> expander(n, entrySize, count, sink);
  bool startsAtOne = true;
  bool wanted = count > 0;
  const bool read =
      ReadPieces(file, n, entrySize, [&](const unsigned char* piece, size_t first, size_t m) {
        if (first == 0 && IndexOf(piece, entrySize) != 1) return startsAtOne = false;
        if (wanted) wanted = expander.Feed(piece, first, m);
        return true;
      });
  return read && startsAtOne ? 1 : 0;
}

// ---- expansion of large tables in parts ----

// Expands the entries of one part of a table, read at the same time as the other
// parts, as Expander does, given that the entries before the part form a well-formed
// table: the first part starts at sample 1, a later part at the sample after the
// entry before it, whose value fills the samples up to the part's first entry. An
// entry that only a damaged table has (an index not greater than the one before, 0
// included) while samples are still wanted stops the part and marks it irregular.
// Writes only samples from its start to limit (count, or the index of the part's last
// entry if smaller), which no other part writes; where the entries would want
// others, the table is damaged too.
template <class Sink>
class PartExpander {
 public:
  PartExpander(const Sink& sink, size_t entrySize, uint64_t count, int64_t limit)
      : m_sink(sink),
        m_entrySize(entrySize),
        m_count(static_cast<int64_t>(count)),
        m_limit(limit) {}

  // before: the entry before the part (null for the first part); entries: the part's;
  // last: the part ends the table. False when memory runs out.
  bool Start(const unsigned char* before, size_t entries, bool last) {
    m_prev = Allocate(m_entrySize);
    if (!m_prev) return false;
    m_left = entries;
    m_lastPart = last;
    if (before) {
      std::memcpy(m_prev.get(), before, m_entrySize);
      m_before = m_prev.get();
      m_start = m_k = int64_t{IndexOf(before, m_entrySize)} + 1;
      // Only a damaged table has an index below 1 before a later part.
      if (m_k < 2) m_irregular = m_stopped = true;
    }
    return true;
  }

  // The next m entries of the part.
  void Feed(const unsigned char* piece, size_t m) {
    const size_t e = m_entrySize;
    const unsigned char* entry = piece;
    const unsigned char* const end = piece + m * e;
    bool inPiece = false;
    while (!m_stopped && entry != end) {
      if (m_k > m_count) {
        m_stopped = true;  // every sample is made: the rest is only read
        break;
      }
      const int64_t index = IndexOf(entry, e);
      if (index == m_k && m_k <= m_limit) {
        const auto max = static_cast<size_t>(std::min<uint64_t>(
            static_cast<size_t>(end - entry) / e, static_cast<uint64_t>(m_limit - m_k + 1)));
        const size_t taken = m_sink.TakeRun(static_cast<uint64_t>(m_k), entry, e, max);
        if (taken == 0) {
          m_irregular = m_stopped = true;
          break;
        }
        m_k += static_cast<int64_t>(taken);
        entry += taken * e;
        m_before = entry - e;
        inPiece = true;
      } else if (index > m_k && m_before && std::min(index - 1, m_count) <= m_limit) {
        const int64_t to = std::min(index - 1, m_count);
        m_sink.Fill(static_cast<uint64_t>(m_k), static_cast<uint64_t>(to), m_before);
        m_k = to + 1;
      } else {
        m_irregular = m_stopped = true;
      }
    }
    if (inPiece) {
      // The piece's buffer is used again for the next one.
      std::memcpy(m_prev.get(), m_before, e);
      m_before = m_prev.get();
    }
    m_left -= std::min(m_left, m);
    // The last entry's value holds to the end.
    if (m_left == 0 && m_lastPart && !m_irregular && m_k <= m_count && m_before) {
      m_sink.Fill(static_cast<uint64_t>(m_k), static_cast<uint64_t>(m_count), m_before);
      m_k = m_count + 1;
    }
  }

  int64_t StartSample() const { return m_start; }
  int64_t EndSample() const { return m_k; }
  bool Irregular() const { return m_irregular; }

 private:
  Sink m_sink;
  size_t m_entrySize;
  int64_t m_count;
  int64_t m_limit;
  Buffer m_prev;
  const unsigned char* m_before = nullptr;  // the entry before the next one
  size_t m_left = 0;
  bool m_lastPart = false;
  int64_t m_start = 1;
  int64_t m_k = 1;
  bool m_stopped = false;
  bool m_irregular = false;
};

// ReadExpanded for a table large enough to be read by several threads
// (storage::ReadParts, as many as the database's environment allows): each part of the table is
// expanded into the samples its indices name while it is read. The result is the same as
// ReadExpanded's: the first entry is checked before any sample is written, and where a part finds
// the table damaged (or a part began where the samples before it had ended otherwise than it
// assumed), the whole table is expanded again in one pass; then samples that pass
// leaves unwritten (those of entries with index 0) may hold values of the first
// attempt instead of what the caller's array held.
template <class Sink>
int ReadExpandedInParts(const Env& env, COleStreamFile* file, size_t n, size_t entrySize,
                        uint64_t count, Sink& sink) {
  const uint64_t bytes = uint64_t{n} * entrySize;
  const auto parts = static_cast<unsigned>(std::min<uint64_t>(storage::ReadParts(env, bytes), n));
  // Entries too large for a part's buffer of about 1 MiB are read by the one pass,
  // which holds one entry beside a piece.
  if (parts <= 1 || entrySize > kMaxPartEntry) return ReadExpanded(file, n, entrySize, count, sink);
  // The last entry of each part but the last, which is also the entry before the next.
  // Their indices increase in a well-formed table, and then no two parts write the
  // same sample; else the table is expanded in one pass.
  Buffer before = Allocate(entrySize);
  Buffer last = Allocate(entrySize);
  if (!before || !last || !ReadBytesAt(file, 0, last.get(), entrySize)) return 0;
  if (IndexOf(last.get(), entrySize) != 1) return 0;
  std::vector<PartExpander<Sink>> ex;
  try {
    ex.reserve(parts);
    for (unsigned i = 0; i < parts; ++i) {
      const uint64_t first = storage::PartStart(bytes, entrySize, parts, i) / entrySize;
      const uint64_t next = storage::PartStart(bytes, entrySize, parts, i + 1) / entrySize;
      auto limit = static_cast<int64_t>(count);
      if (i + 1 < parts) {
        if (!ReadBytesAt(file, (next - 1) * entrySize, last.get(), entrySize)) return 0;
        const int64_t index = IndexOf(last.get(), entrySize);
        if (index < 1 || (i > 0 && index <= IndexOf(before.get(), entrySize)))
          return ReadExpanded(file, n, entrySize, count, sink);
        limit = std::min(limit, index);
      }
      ex.emplace_back(sink, entrySize, count, limit);
      if (!ex.back().Start(i > 0 ? before.get() : nullptr, static_cast<size_t>(next - first),
                           i + 1 == parts))
        return ReadExpanded(file, n, entrySize, count, sink);
      before.swap(last);
    }
  } catch (const std::bad_alloc&) {
    return ReadExpanded(file, n, entrySize, count, sink);
  }
  uint64_t got = 0;
  const HRESULT hr = storage::VisitStreamInParts(
      file->GetStream(), bytes, entrySize, parts,
      [&](unsigned part, const uint8_t* p, size_t len) {
        // Pieces hold whole entries.
        ex[part].Feed(p, len / entrySize);
        return len % entrySize == 0;
      },
      &got);
  if (FAILED(hr) || got != bytes) return 0;
  for (unsigned i = 0; i < parts; ++i) {
    const bool fits = i == 0 || ex[i - 1].EndSample() == ex[i].StartSample() ||
                      (ex[i - 1].EndSample() > static_cast<int64_t>(count) &&
                       ex[i].StartSample() > static_cast<int64_t>(count));
    if (ex[i].Irregular() || !fits) return ReadExpanded(file, n, entrySize, count, sink);
  }
  return 1;
}

template <size_t V>
int ReadDense(const Env& env, COleStreamFile* file, size_t n, size_t entrySize, uint64_t count,
              void* out) {
  DenseSink<V> sink(out, entrySize - kIndexSize);
  return ReadExpandedInParts(env, file, n, entrySize, count, sink);
}

// ---- encoding ----

// Change entries of dense samples of size bytes each: the first sample with index
// 1, then every sample that is not the same as the last one taken. Returns the
// bytes written to out, which has room for samples entries.
template <size_t V, class Same>
uint64_t Encode(const unsigned char* dense, size_t samples, size_t size, unsigned char* out,
                Same same) {
  const size_t valueSize = V ? V : size;
  unsigned char* at = out;
  const unsigned char* lastValue = nullptr;
  for (size_t i = 0; i < samples; ++i) {
    const unsigned char* value = dense + i * valueSize;
    if (lastValue && same(value, lastValue)) continue;
    std::memcpy(at, value, valueSize);
    storage::Put32(at + valueSize, static_cast<uint32_t>(i + 1));
    at += valueSize + kIndexSize;
    lastValue = value;
  }
  return static_cast<uint64_t>(at - out);
}

// Doubles are the same when they compare equal (a NaN never is; +0 and -0 are).
bool SameReal(const unsigned char* a, const unsigned char* b) { return DoubleAt(a) == DoubleAt(b); }
bool SameCplx(const unsigned char* a, const unsigned char* b) {
  return SameReal(a, b) && SameReal(a + 8, b + 8);
}

}  // namespace

// ---- opening and closing ----

int CKVBase::iBlockOpenRead(CKVBStreamDataSet* set) {
  // While the lock holds the file open for writing, it is read where it is: opening
  // it once more would close the lock's handle or wait for it.
  if (!m_bLock && !OpenREx(1)) {
    CloseEx();
    return 0;
  }
  if (!set->OpenStream() || !TableOf(set)) {
    iBlockClose(set);
    return 0;
  }
  return 1;
}

int CKVBase::iBlockOpenWrite(CKVBStreamDataSet* set) {
  if (!m_bLock) {
    Flush(1);
    if (!OpenWEx(nullptr)) {
      CloseEx();
      return 0;
    }
  }
  if (!(set->OpenStream() || set->CreateStream()) || !TableOf(set)) {
    iBlockClose(set);
    return 0;
  }
  return 1;
}

int CKVBase::iBlockClose(CKVBStreamDataSet* set) {
  if (CStreamFile* table = set->GetStream()) table->Close();
  if (m_bLock) return 1;
  return SUCCEEDED(CloseAndCommit()) ? 1 : 0;
}

// ---- readers ----

int CKVBase::ReadDataSetBlock(void* out, CKVBStreamDataSet* set, uint32_t mode,
                              uint32_t count) try {
  KOVARD_EDGE;
  if (!set || set->GetDatabase() != this || (!out && count > 0)) return 0;
  // Refused while the lock is held; a read-only database has nothing to flush (and
  // its write open would leave code 902 after a read that worked).
  if (!IsModeRead()) Flush(1);
  if (!iBlockOpenRead(set)) return 0;
  COleStreamFile* file = TableOf(set);
  const int32_t entrySize = set->GetSizeOfEntry();
  // No sample lies beyond the count-th entry: the rest of the table is not read.
  const uint64_t room = uint64_t{count} * static_cast<uint64_t>(std::max(entrySize, 0));
  const uint64_t length = file->GetLength();
  if (mode == kRawMode) {
    const bool ok = length <= room && ReadBytesAt(file, 0, out, length);
    iBlockClose(set);
    return ok ? 1 : 0;
  }
  const auto e = static_cast<size_t>(std::max(entrySize, 0));
  const size_t n = e > 0 ? static_cast<size_t>(std::min(length, room) / e) : 0;
  const int32_t type = set->GetDataType();
  int done = 0;
  if (type == 1 && GetVersion() < 4) {
    // Older tables: each entry is the one sample its index names (0: none).
    auto* dense = static_cast<unsigned char*>(out);
    done = ReadPieces(file, n, e,
                      [&](const unsigned char* piece, size_t, size_t m) {
                        for (size_t i = 0; i < m; ++i) {
                          const int32_t index = IndexOf(piece + i * e, e);
                          if (index >= 1 && static_cast<uint32_t>(index) <= count) {
                            std::memcpy(dense + (static_cast<size_t>(index) - 1) * 8, piece + i * e,
                                        8);
                          }
                        }
                        return true;
                      })
               ? 1
               : 0;
  } else if (!IsKVBDataType(type) || count == 0) {
    // Nothing to produce; the entries are still read through, as a check of the table.
    done =
        ReadPieces(file, n, e, [](const unsigned char*, size_t, size_t) { return true; }) ? 1 : 0;
  } else if (n > 0) {
    switch (type) {
      case kKVBTypeReal: done = ReadDense<8>(GetEnvironment(), file, n, e, count, out); break;
      case kKVBTypeComplex: done = ReadDense<16>(GetEnvironment(), file, n, e, count, out); break;
      case kKVBTypeEnum:
      case kKVBTypeInteger: done = ReadDense<4>(GetEnvironment(), file, n, e, count, out); break;
      case kKVBTypeChar: done = ReadDense<1>(GetEnvironment(), file, n, e, count, out); break;
      default:
        if (e > kIndexSize) {
          done = ReadDense<0>(GetEnvironment(), file, n, e, count, out);
        } else {
          // Entries without a value produce nothing.
          NoSink sink;
          done = ReadExpanded(file, n, e, 0, sink);
        }
        break;
    }
  }
  iBlockClose(set);
  return done;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::ReadDataSetBlock_Cplx(double* re, double* im, CKVBStreamDataSet* set,
                                   uint32_t count) try {
  KOVARD_EDGE;
  if (!set || set->GetDatabase() != this || set->GetDataType() != kKVBTypeComplex) return 0;
  if (!IsModeRead()) Flush(1);
  if (!iBlockOpenRead(set)) return 0;
  constexpr size_t e = CKVBStreamDataSet::kCplxEntrySize;
  COleStreamFile* file = TableOf(set);
  const auto n = static_cast<size_t>(std::min(file->GetLength(), uint64_t{count} * e) / e);
  int done = 0;
  if ((!re && !im) || count == 0) {
    done =
        ReadPieces(file, n, e, [](const unsigned char*, size_t, size_t) { return true; }) ? 1 : 0;
  } else if (n > 0) {
    SplitSink sink(re, im);
    done = ReadExpandedInParts(GetEnvironment(), file, n, e, count, sink);
  }
  iBlockClose(set);
  return done;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

// ---- writers ----

int CKVBase::WriteDataSetBlock(const void* data, int32_t size, CKVBStreamDataSet* set,
                               uint32_t mode) try {
  KOVARD_EDGE;
  if (!set || set->GetDatabase() != this || size < 0 || (!data && size > 0)) return 0;
  const auto bytes = static_cast<size_t>(size);
  const auto* dense = static_cast<const unsigned char*>(data);
  if (mode == kRawMode) {
    if (!iBlockOpenWrite(set)) return 0;
    const bool ok = Append(TableOf(set), data, bytes);
    return iBlockClose(set) && ok ? 1 : 0;
  }
  const int32_t type = set->GetDataType();
  const int32_t entrySize = set->GetSizeOfEntry();
  // Types without entries, and a block without one whole sample, are not written.
  if (type < 0 || type > 8 || type == 3 || entrySize <= static_cast<int32_t>(kIndexSize)) return 0;
  const size_t valueSize = static_cast<size_t>(entrySize) - kIndexSize;
  const size_t samples = bytes / valueSize;
  if (samples == 0) return 0;
  Buffer entries = Allocate(uint64_t{samples} * static_cast<uint64_t>(entrySize));
  if (!entries) return 0;
  uint64_t used = 0;
  switch (type) {
    case 1: used = Encode<8>(dense, samples, 8, entries.get(), SameReal); break;
    case 2: used = Encode<16>(dense, samples, 16, entries.get(), SameCplx); break;
    case 5:
    case 6:
      used = Encode<4>(
          dense, samples, 4, entries.get(),
          [](const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 4) == 0; });
      break;
    case 7:
      used = Encode<1>(dense, samples, 1, entries.get(),
                       [](const unsigned char* a, const unsigned char* b) { return *a == *b; });
      break;
    default:
      used = Encode<0>(dense, samples, valueSize, entries.get(),
                       [valueSize](const unsigned char* a, const unsigned char* b) {
                         return std::memcmp(a, b, valueSize) == 0;
                       });
      break;
  }
  if (!iBlockOpenWrite(set)) return 0;
  const bool ok = Append(TableOf(set), entries.get(), used);
  return iBlockClose(set) && ok ? 1 : 0;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::WriteDataSetBlock_Cplx(const double* re, const double* im, int32_t size,
                                    CKVBStreamDataSet* set) try {
  KOVARD_EDGE;
  if (!set || set->GetDatabase() != this || set->GetDataType() != kKVBTypeComplex || size < 0)
    return 0;
  const size_t samples = static_cast<size_t>(size) / 8;
  if (samples == 0 || !re || !im) return 0;
  constexpr size_t e = CKVBStreamDataSet::kCplxEntrySize;
  Buffer entries = Allocate(uint64_t{samples} * e);
  if (!entries) return 0;
  unsigned char* at = entries.get();
  for (size_t i = 0; i < samples; ++i) {
    // A new entry where either part differs from the last entry's.
    if (i > 0 && re[i] == DoubleAt(at - e) && im[i] == DoubleAt(at - e + 8)) continue;
    storage::Put64(at, std::bit_cast<uint64_t>(re[i]));
    storage::Put64(at + 8, std::bit_cast<uint64_t>(im[i]));
    storage::Put32(at + 16, static_cast<uint32_t>(i + 1));
    at += e;
  }
  if (!iBlockOpenWrite(set)) return 0;
  const bool ok = Append(TableOf(set), entries.get(), static_cast<uint64_t>(at - entries.get()));
  return iBlockClose(set) && ok ? 1 : 0;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

// ---- windows ----

namespace {

// The entries of an open table, read one at a time by position.
class EntryProbe {
 public:
  EntryProbe(COleStreamFile* file, size_t entrySize)
      : m_file(file),
        m_entrySize(entrySize),
        m_entry(Allocate(entrySize)),
        m_count(entrySize > 0 ? file->GetLength() / entrySize : 0) {}

  bool Ok() const { return m_entry != nullptr; }
  // Whole entries in the table.
  uint64_t Count() const { return m_count; }
  // Reads entry k (0-based) with one stream read; false on a short read.
  bool Read(uint64_t k) {
    const uint64_t pos = k * m_entrySize;
    uint32_t got = 0;
    return pos <= INT64_MAX && m_entrySize <= UINT32_MAX &&
           SUCCEEDED(m_file->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr)) &&
           SUCCEEDED(m_file->Read(m_entry.get(), static_cast<uint32_t>(m_entrySize), &got)) &&
           got == m_entrySize;
  }
  const unsigned char* Entry() const { return m_entry.get(); }
  int64_t Index() const { return IndexOf(m_entry.get(), m_entrySize); }

  // The first entry in [lo, hi) for which past(probe) holds, given that it holds for
  // every entry after one for which it holds; hi when there is none. False on a
  // short read or when past fails.
  template <class Past>
  bool Search(uint64_t lo, uint64_t hi, Past&& past, uint64_t* found) {
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      bool beyond = false;
      if (!Read(mid) || !past(*this, &beyond)) return false;
      if (beyond) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    *found = lo;
    return true;
  }

 private:
  COleStreamFile* m_file;
  size_t m_entrySize;
  Buffer m_entry;
  uint64_t m_count;
};

enum class WindowResult { kDone, kFailed, kReadWhole };

// Expands the entries from to to - 1 of a table (the first of them at or before
// sample first + 1, the last at or before sample last) into the samples first + 1
// to last (1-based), read in place piece by piece. Asks for a whole read where the
// indices do not increase from 1 on.
template <size_t V>
WindowResult ExpandEntries(COleStreamFile* file, size_t entrySize, uint64_t from, uint64_t to,
                           uint32_t first, uint32_t last, unsigned char* out) {
  const int64_t start = int64_t{first} + 1;
  const int64_t end = last;
  DenseSink<V> sink(out, entrySize - kIndexSize, static_cast<uint64_t>(start));
  Buffer copy = Allocate(entrySize);
  if (!copy) return WindowResult::kFailed;
  // The entry before the current one, and the first of its samples not yet written.
  const unsigned char* held = nullptr;
  int64_t heldIndex = -1;
  int64_t heldNext = 0;
  bool rising = true;
  // The held entry's value holds up to the sample before index.
  auto flush = [&](int64_t index) {
    const int64_t a = std::max(heldNext, start);
    const int64_t b = std::min(index - 1, end);
    if (a <= b) sink.Fill(static_cast<uint64_t>(a), static_cast<uint64_t>(b), held);
  };
  const bool read = ReadPieces(
      file, to - from, entrySize,
      [&](const unsigned char* piece, size_t, size_t m) {
        size_t i = 0;
        while (i < m) {
          const unsigned char* entry = piece + i * entrySize;
          const int64_t index = IndexOf(entry, entrySize);
          if (index <= heldIndex || index < 1) return rising = false;
          if (held) flush(index);
          size_t taken = 1;
          if (index >= start && index <= end) {
            // A run of entries for one sample after the other, written at once.
            const auto max = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(m - i), end - index + 1));
            taken = std::max<size_t>(
                sink.TakeRun(static_cast<uint64_t>(index), entry, entrySize, max), 1);
            heldNext = index + static_cast<int64_t>(taken);
          } else {
            heldNext = index;
          }
          held = piece + (i + taken - 1) * entrySize;
          heldIndex = IndexOf(held, entrySize);
          i += taken;
        }
        // The piece's bytes go away: the held entry is kept on the side.
        if (held) {
          std::memcpy(copy.get(), held, entrySize);
          held = copy.get();
        }
        return true;
      },
      from);
  if (!rising) return WindowResult::kReadWhole;
  if (!read || !held) return WindowResult::kFailed;
  flush(end + 1);
  return WindowResult::kDone;
}

// The samples first + 1 to last (1-based) of a table whose first entry has index 1:
// the entry at or before sample first + 1 and the one at or before sample last
// are found by search, and the entries between them are read and expanded.
WindowResult ExpandWindow(COleStreamFile* file, size_t entrySize, uint32_t first, uint32_t last,
                          unsigned char* out) {
  EntryProbe probe(file, entrySize);
  if (!probe.Ok() || probe.Count() == 0 || !probe.Read(0) || probe.Index() != 1)
    return WindowResult::kFailed;
  if (first == last) return WindowResult::kDone;
  auto after = [](int64_t step) {
    return [step](const EntryProbe& p, bool* beyond) {
      *beyond = p.Index() > step;
      return true;
    };
  };
  const uint64_t n = probe.Count();
  // In a table of every step, entry k has index k + 1: one probe each finds the
  // window's ends there, else the search does.
  auto find = [&](uint64_t lo, int64_t step, uint64_t* found) {
    const auto guess = static_cast<uint64_t>(step - 1);
    // Indices increase from 1: entry lo has one of at least lo + 1, past step = lo.
    if (guess + 1 == lo) {
      *found = lo;
      return true;
    }
    if (guess >= lo && guess < n && probe.Read(guess) && probe.Index() == step) {
      *found = guess + 1;
      return true;
    }
    return probe.Search(lo, n, after(step), found);
  };
  uint64_t from = 0;
  uint64_t to = 0;
  if (!find(1, int64_t{first} + 1, &from) || !find(from, last, &to)) return WindowResult::kFailed;
  // Entries from - 1 to to - 1 hold at the window's samples.
  switch (entrySize - kIndexSize) {
    case 8: return ExpandEntries<8>(file, entrySize, from - 1, to, first, last, out);
    case 16: return ExpandEntries<16>(file, entrySize, from - 1, to, first, last, out);
    case 4: return ExpandEntries<4>(file, entrySize, from - 1, to, first, last, out);
    case 1: return ExpandEntries<1>(file, entrySize, from - 1, to, first, last, out);
    default: return ExpandEntries<0>(file, entrySize, from - 1, to, first, last, out);
  }
}

// Bytes of one dense sample of a data set; 0 when it has none.
size_t DenseValueSize(CKVBStreamDataSet* set) {
  const int32_t e = set->GetSizeOfEntry();
  return e > static_cast<int32_t>(kIndexSize) ? static_cast<size_t>(e) - kIndexSize : 0;
}

}  // namespace

int CKVBase::ReadDataSetWindow(void* out, CKVBStreamDataSet* set, uint32_t first,
                               uint32_t last) try {
  KOVARD_EDGE;
  if (!set || set->GetDatabase() != this || first > last || (!out && last > first)) return 0;
  const int32_t type = set->GetDataType();
  const size_t valueSize = DenseValueSize(set);
  WindowResult result = WindowResult::kReadWhole;
  if (GetVersion() >= 4 && valueSize > 0 && type >= 0 && type <= 8 && type != 3) {
    if (!IsModeRead()) Flush(1);
    if (!iBlockOpenRead(set)) return 0;
    result = ExpandWindow(TableOf(set), static_cast<size_t>(set->GetSizeOfEntry()), first, last,
                          static_cast<unsigned char*>(out));
    iBlockClose(set);
  }
  if (result != WindowResult::kReadWhole) return result == WindowResult::kDone ? 1 : 0;
  // The whole table up to last, through the samples the caller's array holds (so
  // that samples the table leaves alone keep them).
  const uint64_t before = uint64_t{first} * valueSize;
  const uint64_t window = uint64_t{last - first} * valueSize;
  Buffer whole = Allocate(before + window);
  if (!whole) return 0;
  if (window > 0) std::memcpy(whole.get() + before, out, window);
  if (!ReadDataSetBlock(whole.get(), set, 3, last)) return 0;
  if (window > 0) std::memcpy(out, whole.get() + before, window);
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::FindDataSetWindow(CKVBStreamDataSet* set, uint32_t count, double from, double to,
                               uint32_t* first, uint32_t* last) try {
  KOVARD_EDGE;
  if (!set || set->GetDatabase() != this || !first || !last || set->GetDataType() != 1 ||
      GetVersion() < 4 || std::isnan(from) || std::isnan(to))
    return 0;
  const double low = std::min(from, to);
  const double high = std::max(from, to);
  if (!IsModeRead()) Flush(1);
  if (!iBlockOpenRead(set)) return 0;
  EntryProbe probe(TableOf(set), CKVBStreamDataSet::kRealEntrySize);
  int done = 0;
  double v0 = 0;
  double vn = 0;
  if (probe.Ok() && probe.Count() > 0 && probe.Read(probe.Count() - 1) &&
      !std::isnan(vn = DoubleAt(probe.Entry())) && probe.Read(0) && probe.Index() == 1 &&
      !std::isnan(v0 = DoubleAt(probe.Entry()))) {
    const bool rising = vn >= v0;
    // Entries from which on the values have passed the window's start, or its end.
    auto past = [rising](double bound, bool strict) {
      return [=](const EntryProbe& p, bool* beyond) {
        const double v = DoubleAt(p.Entry());
        if (std::isnan(v)) return false;
        const double d = rising ? v - bound : bound - v;
        *beyond = strict ? d > 0 : d >= 0;
        return true;
      };
    };
    const double start = rising ? low : high;
    const double end = rising ? high : low;
    const uint64_t n = probe.Count();
    uint64_t a = 0;
    uint64_t b = 0;
    if (probe.Search(0, n, past(start, false), &a) && probe.Search(a, n, past(end, true), &b)) {
      // Entry k's value holds from step index(k) - 1 on.
      auto stepOf = [&](uint64_t k, uint64_t* step) {
        if (k >= n) {
          *step = count;
          return true;
        }
        if (!probe.Read(k)) return false;
        *step = static_cast<uint64_t>(std::clamp<int64_t>(probe.Index() - 1, 0, count));
        return true;
      };
      uint64_t s = 0;
      uint64_t e = 0;
      if (stepOf(a, &s) && stepOf(b, &e)) {
        *first = static_cast<uint32_t>(std::min(s, e));
        *last = static_cast<uint32_t>(e);
        done = 1;
      }
    }
  }
  iBlockClose(set);
  return done;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

}  // namespace kovard
