// Tables made by hand, as an older writer or a damaged file left them: the record
// encoding of single fields, and a stream of a database file replaced by bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kovard/storage.h"
#include "platform/text/codepage.h"

namespace kovard::coretest {

// Record encoding: a little-endian int32, a string with a one-byte length.
inline std::string I32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>((u >> 16) & 0xFF), static_cast<char>(u >> 24)};
}
inline std::string Str(const std::string& s) {
  return std::string(1, static_cast<char>(s.size())) + s;
}

// Replaces the stream "Storage/name" (or "name" in the root) with bytes.
inline void PutStream(const std::string& path, const std::string& element,
                      const std::string& bytes) {
  const std::u16string w = text::AnsiToUtf16(path);
  ComPtr<IStorage> root;
  ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                           root.Out()),
            S_OK);
  ComPtr<IStorage> sub;
  IStorage* parent = root.get();
  std::string name = element;
  if (const auto slash = element.find('/'); slash != std::string::npos) {
    const std::u16string ws = text::AnsiToUtf16(element.substr(0, slash));
    ASSERT_EQ(root->OpenStorage(ws.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sub.Out()),
              S_OK);
    parent = sub.get();
    name = element.substr(slash + 1);
  }
  const std::u16string wn = text::AnsiToUtf16(name);
  ComPtr<IStream> s;
  ASSERT_EQ(parent->CreateStream(wn.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                 s.Out()),
            S_OK);
  uint32_t written = 0;
  ASSERT_EQ(s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written), S_OK);
  s.Reset();
  if (sub) {
    ASSERT_EQ(sub->Commit(STGC_DEFAULT), S_OK);
  }
  sub.Reset();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
}

}  // namespace kovard::coretest
