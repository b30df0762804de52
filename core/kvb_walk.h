// Walking a table of the open file with its registered stream object, as the
// deletions and the conversion do in maintenance mode (records straight from the
// file, deleted ones included).
#pragma once

#include <cstdint>

#include "kovard/kvb_streams.h"

namespace kovard {

// Walks a table with its registered object, deleted records included: opens its
// stream (a missing table has no records), rewinds it and calls visit(begin, end)
// with the byte range of each record loaded; the object's fields are reset at the
// end and its stream is closed. False when the walk stopped before the end of the
// table (a record that could not be read): the work it served is not complete.
template <class T, class Visit>
inline bool WalkTable(T* stream, Visit visit) {
  if (!stream->OpenStream()) return true;
  stream->SeekToBegin();
  uint64_t begin = 0;
  while (stream->Load() == 1) {
    CStreamFile* file = stream->GetStream();
    if (!file || !file->IsOpen()) break;
    const uint64_t end = file->GetPos();
    if (end <= begin) break;  // no progress: never loop on a damaged table
    visit(begin, end);
    begin = end;
  }
  CStreamFile* file = stream->GetStream();
  const bool whole = file && file->IsOpen() && begin == file->GetSize();
  stream->ReInitValues();
  if (file) file->Close();
  return whole;
}

}  // namespace kovard
