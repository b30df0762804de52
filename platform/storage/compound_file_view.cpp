// Reading stream data in place. A large read may hand the caller runs of sectors
// that follow each other in the file as views of the file itself (fs::File::Map, a
// memory mapping on the real file system) instead of copying them into a buffer
// first; short reads, mini streams, short runs and files that cannot be mapped are
// read into a buffer.
//
// Views are off unless asked for (KOVARD_MMAP=1, or Env::SetMapping(true)):
// measured on reading every table of a large recording back whole, setting up and
// tearing down the page mappings cost more than the copy they save (a little more
// in a fresh process, several times more in one that has just written the file,
// whose pages are still being written back), and reads into a buffer the size of
// the cache are what the expansion of entries wants anyway.
//
// A view of a real file faults (SIGBUS) when another program cuts the file short
// while it is touched. The library's own writers cannot: a reader holds the file
// under its share locks, and writers only ever grow a file or cut space nobody
// reads. To keep the risk from other programs small, views are made only for reads
// of at least kMinMapBytes, only while the read call runs, with their pages read in
// (at most kMapWindow of them at a time) before they are handed out.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "platform/storage/compound_file.h"
#include "platform/storage/stream_object.h"
#include "platform/work_pool.h"

namespace kovard::storage {
namespace {

// Below these a read costs less than a view: a whole visit, or one run of sectors.
constexpr uint64_t kMinMapBytes = uint64_t{256} << 10;
constexpr uint64_t kMinMapRun = uint64_t{64} << 10;
// The most of the file's bytes that a view holds ready at a time.
constexpr uint64_t kMapWindow = uint64_t{16} << 20;
// Bytes that go through a buffer are handed over in pieces of at most this size.
constexpr uint64_t kReadPiece = uint64_t{1} << 20;

}  // namespace

uint64_t PartStart(uint64_t n, uint64_t align, unsigned parts, unsigned i) {
  if (align == 0) align = 1;
  if (parts == 0 || i >= parts) return n;
  const uint64_t units = n / align;
  // Both factors of the second product are below 2^32.
  return (units / parts * i + units % parts * i / parts) * align;
}

void SetReadThreads(unsigned threads, uint64_t minPartBytes) {
  DefaultEnv().SetReadThreads(threads, minPartBytes);
}

unsigned ReadParts(const Env& env, uint64_t bytes) {
  const uint64_t parts = bytes / env.MinReadPartBytes();
  return static_cast<unsigned>(std::clamp<uint64_t>(parts, 1, env.ReadThreads()));
}

void SetStorageMapping(bool on) { DefaultEnv().SetMapping(on); }

bool GetStorageMapping() { return DefaultEnv().Mapping(); }

HRESULT CompoundFile::VisitAt(uint32_t sid, uint64_t pos, uint64_t n, const ByteVisitor& visit,
                              uint64_t* got) {
  *got = 0;
  // Maps and reads below see the file: what waits goes there first.
  if (HRESULT hr = DrainWrites(); FAILED(hr)) return hr;
  const DirEntry& e = Entry(sid);
  if (pos >= e.size || n == 0) return S_OK;
  const uint64_t end = pos + std::min(n, e.size - pos);
  const std::vector<uint32_t>* chain = nullptr;
  HRESULT hr = ReadChain(sid, &chain);
  if (FAILED(hr)) return hr;
  const bool mini = e.size < kMiniStreamCutoff;

  bool stopped = false;
  auto hand = [&](const uint8_t* p, uint64_t k) {
    *got += k;
    if (!visit(p, static_cast<size_t>(k))) stopped = true;
  };
  // Bytes that are read: gathered in buf (left uninitialised), handed over when it
  // is full.
  std::unique_ptr<uint8_t[]> buf;
  const auto room = static_cast<size_t>(std::min(end - pos, kReadPiece));
  size_t fill = 0;
  auto flush = [&] {
    if (fill > 0 && !stopped) hand(buf.get(), fill);
    fill = 0;
  };
  auto read = [&](uint64_t sp, uint64_t len) -> HRESULT {
    while (len > 0 && !stopped) {
      if (!buf) {
        buf.reset(new (std::nothrow) uint8_t[room]);
        if (!buf) return STG_E_INSUFFICIENTMEMORY;
      }
      const uint64_t k = std::min<uint64_t>(len, room - fill);
      if (HRESULT r = ReadUnits(mini, *chain, sp, buf.get() + fill, k); FAILED(r)) return r;
      fill += static_cast<size_t>(k);
      sp += k;
      len -= k;
      if (fill == room) flush();
    }
    return S_OK;
  };

  if (mini || end - pos < kMinMapBytes || !env_->Mapping()) {
    hr = read(pos, end - pos);
    if (SUCCEEDED(hr)) flush();
    return hr;
  }
  // One view of the whole file, prepared run by run; after kMapWindow bytes it goes
  // (with the memory its pages took) and the next run makes a new one.
  std::unique_ptr<fs::MappedBytes> view;
  bool refused = false;
  uint64_t prepared = 0;
  const uint32_t u = sectorSize_;
  for (uint64_t sp = pos; sp < end && !stopped;) {
    // The run of sectors that follow each other in the file from sp on.
    const auto i = static_cast<size_t>(sp / u);
    if (i >= chain->size()) return STG_E_DOCFILECORRUPT;
    const uint64_t fo = SectorOffset((*chain)[i]) + sp % u;
    uint64_t len = std::min<uint64_t>(u - sp % u, end - sp);
    while (sp + len < end && len < kMapWindow) {
      const auto j = static_cast<size_t>((sp + len) / u);
      if (j >= chain->size() || SectorOffset((*chain)[j]) != fo + len) break;
      len += std::min<uint64_t>(u, end - sp - len);
    }
    bool seen = false;
    // Never beyond the bytes the file held when it was opened (or this handle wrote).
    if (!refused && len >= kMinMapRun && fo + len <= physSize_) {
      if (!view && physSize_ <= SIZE_MAX) {
        const fs::Err fe = file_->Map(0, static_cast<size_t>(physSize_), &view);
        if (fe != 0 && fe != ENOTSUP)
          return fe == ENOMEM ? STG_E_INSUFFICIENTMEMORY : STG_E_READFAULT;
        refused = fe != 0 || !view || view->size() != physSize_;
        if (refused) view.reset();
      }
      if (view) {
        const fs::Err fe = view->Prepare(static_cast<size_t>(fo), static_cast<size_t>(len));
        if (fe != 0 && fe != ENOTSUP)
          return fe == ENOMEM ? STG_E_INSUFFICIENTMEMORY : STG_E_READFAULT;
        if (fe == 0) {
          flush();
          if (!stopped) hand(view->data() + fo, len);
          seen = true;
          prepared += len;
          if (prepared >= kMapWindow) {
            view.reset();
            prepared = 0;
          }
        }
      }
    }
    if (!seen) {
      hr = read(sp, len);
      if (FAILED(hr)) return hr;
    }
    sp += len;
  }
  flush();
  return S_OK;
}

HRESULT CompoundFile::VisitInParts(uint32_t sid, uint64_t n, uint64_t align, unsigned parts,
                                   const PartVisitor& visit, uint64_t* got) {
  *got = 0;
  // Before the parts start: their threads only read (FileRead finds nothing waiting).
  if (HRESULT hr = DrainWrites(); FAILED(hr)) return hr;
  if (align == 0) align = 1;
  if (parts == 0) parts = 1;
  const DirEntry& e = Entry(sid);
  const uint64_t end = std::min(n, e.size);
  if (end == 0) return S_OK;
  // Everything that may change the handle happens here, on the calling thread: the
  // threads below only read the chain and the file.
  const std::vector<uint32_t>* chain = nullptr;
  if (HRESULT hr = ReadChain(sid, &chain); FAILED(hr)) return hr;
  const bool mini = e.size < kMiniStreamCutoff;
  const uint32_t u = UnitSize(mini);
  if ((end - 1) / u >= chain->size()) return STG_E_DOCFILECORRUPT;
  const uint64_t room = align >= kReadPiece ? align : kReadPiece / align * align;

  struct Outcome {
    HRESULT hr = S_OK;
    uint64_t got = 0;
  };
  std::vector<Outcome> outcomes;
  try {
    outcomes.resize(parts);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::atomic<bool> failed{false};
  const std::function<void(unsigned)> run = [&](unsigned i) noexcept {
    Outcome& out = outcomes[i];
    try {
      uint64_t pos = std::min(PartStart(n, align, parts, i), end);
      const uint64_t stop = std::min(PartStart(n, align, parts, i + 1), end);
      if (pos >= stop) return;
      const auto size = static_cast<size_t>(std::min(room, stop - pos));
      std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
      if (!buf) out.hr = STG_E_INSUFFICIENTMEMORY;
      while (SUCCEEDED(out.hr) && pos < stop && !failed.load(std::memory_order_relaxed)) {
        const uint64_t len = std::min<uint64_t>(size, stop - pos);
        out.hr = ReadUnits(mini, *chain, pos, buf.get(), len);
        if (FAILED(out.hr)) break;
        pos += len;
        out.got += len;
        if (!visit(i, buf.get(), static_cast<size_t>(len))) break;
      }
    } catch (const std::bad_alloc&) {
      out.hr = STG_E_INSUFFICIENTMEMORY;
    } catch (...) {
      out.hr = E_FAIL;
    }
    if (FAILED(out.hr)) failed.store(true);
  };
  // The mini stream's parts stay on this thread (they are small); others go to the
  // process's workers, the calling thread taking its share.
  if (mini) {
    for (unsigned i = 0; i < parts; ++i) run(i);
  } else {
    RunParts(parts, run);
  }
  HRESULT hr = S_OK;
  for (const Outcome& o : outcomes) {
    *got += o.got;
    if (SUCCEEDED(hr)) hr = o.hr;
  }
  return hr;
}

HRESULT StreamObject::Visit(uint64_t n, const ByteVisitor& visit, uint64_t* got) {
  *got = 0;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if ((mode_ & 3u) == STGM_WRITE) return STG_E_ACCESSDENIED;
  HRESULT hr = file_->VisitAt(sid_, pos_, n, visit, got);
  pos_ += *got;
  return hr;
}

HRESULT StreamObject::VisitInParts(uint64_t n, uint64_t align, unsigned parts,
                                   const PartVisitor& visit, uint64_t* got) {
  *got = 0;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if ((mode_ & 3u) == STGM_WRITE) return STG_E_ACCESSDENIED;
  return file_->VisitInParts(sid_, n, align, parts, visit, got);
}

HRESULT VisitStream(IStream* stream, uint64_t n, const ByteVisitor& visit, uint64_t* got) {
  uint64_t none = 0;
  if (got == nullptr) got = &none;
  *got = 0;
  if (stream == nullptr) return STG_E_INVALIDPOINTER;
  if (auto* own = dynamic_cast<StreamObject*>(stream)) return own->Visit(n, visit, got);
  if (n == 0) return S_OK;
  const auto room = static_cast<size_t>(std::min(n, kReadPiece));
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[room]);
  if (!buf) return STG_E_INSUFFICIENTMEMORY;
  while (*got < n) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(n - *got, room));
    uint32_t r = 0;
    if (HRESULT hr = stream->Read(buf.get(), want, &r); FAILED(hr)) return hr;
    if (r == 0) break;
    *got += r;
    if (!visit(buf.get(), r)) break;
  }
  return S_OK;
}

HRESULT VisitStreamInParts(IStream* stream, uint64_t n, uint64_t align, unsigned parts,
                           const PartVisitor& visit, uint64_t* got) {
  uint64_t none = 0;
  if (got == nullptr) got = &none;
  *got = 0;
  if (stream == nullptr) return STG_E_INVALIDPOINTER;
  if (auto* own = dynamic_cast<StreamObject*>(stream))
    return own->VisitInParts(n, align, parts, visit, got);
  if (n == 0) return S_OK;
  if (align == 0) align = 1;
  if (parts == 0) parts = 1;
  const uint64_t room = std::min(n, align >= kReadPiece ? align : kReadPiece / align * align);
  if (room > UINT32_MAX) return STG_E_INSUFFICIENTMEMORY;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(room)]);
  if (!buf) return STG_E_INSUFFICIENTMEMORY;
  if (HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
  for (unsigned i = 0; i < parts; ++i) {
    const uint64_t stop = PartStart(n, align, parts, i + 1);
    for (uint64_t pos = PartStart(n, align, parts, i); pos < stop;) {
      // A piece is filled whole unless the stream ends in it.
      const auto want = static_cast<uint32_t>(std::min(room, stop - pos));
      uint32_t have = 0;
      while (have < want) {
        uint32_t r = 0;
        if (HRESULT hr = stream->Read(buf.get() + have, want - have, &r); FAILED(hr)) return hr;
        if (r == 0) break;
        have += r;
      }
      *got += have;
      pos += have;
      if (have > 0 && !visit(i, buf.get(), have)) break;
      if (have < want) return S_OK;  // the stream ends here
    }
  }
  return S_OK;
}

}  // namespace kovard::storage
