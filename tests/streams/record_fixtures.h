// Record streams in the table tests: every record that Load returns, a stream
// attached to a storage of the test's own, and the in-place rewriting that
// maintenance does. Files and hand-built bytes are in streams/records_fixture.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/storage.h"

namespace kovard::records {

// Every record that Load returns, each described by describe(stream).
template <class T, class Describe>
std::vector<std::string> LoadAll(T& stream, Describe describe) {
  std::vector<std::string> out;
  while (stream.Load()) out.push_back(describe(stream));
  return out;
}

// A record stream whose file stream is opened (read-write, at 0) on a storage that
// the test holds, as maintenance opens it on the database file.
template <class T>
class Attached : public T {
 public:
  using T::T;
  int Attach(IStorage* storage) {
    if (!this->m_pStreamFile) this->m_pStreamFile = new CStreamFile();
    return this->m_pStreamFile->Open(storage, this->GetStreamName().c_str(), 0);
  }
  int AttachNew(IStorage* storage) {
    if (!this->m_pStreamFile) this->m_pStreamFile = new CStreamFile();
    return this->m_pStreamFile->Create(storage, this->GetStreamName().c_str());
  }
};

// The in-place rewriting of maintenance, on a stream in Delete mode: every record is
// loaded (deleted ones too) and those for which drop(stream) holds are rewritten
// with ID 0 at their place. Returns the IDs loaded.
template <class T, class Drop>
std::vector<int32_t> DeleteInPlace(T& stream, Drop drop) {
  std::vector<int32_t> ids;
  int32_t p = 0;
  while (stream.Load()) {
    ids.push_back(stream.GetID());
    if (drop(stream)) {
      stream.SetID(0);
      stream.SetPos(p);
      EXPECT_EQ(stream.StoreDirect(), 1);
    }
    p = stream.GetPos();
  }
  return ids;
}

}  // namespace kovard::records
