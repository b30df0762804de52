// On-disk layout of a compound file: special sector numbers, the header and
// little-endian access to table bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace kovard::storage {

inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFAu;
inline constexpr uint32_t kDifSect = 0xFFFFFFFCu;
inline constexpr uint32_t kFatSect = 0xFFFFFFFDu;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
inline constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
inline constexpr uint32_t kNoStream = 0xFFFFFFFFu;

inline constexpr uint32_t kMiniSectorSize = 64;
inline constexpr uint32_t kMiniStreamCutoff = 4096;
inline constexpr uint32_t kDirEntrySize = 128;
inline constexpr uint32_t kHeaderDifatSlots = 109;
inline constexpr uint32_t kHeaderFieldsSize = 512;
// Where the header keeps the transaction signature (this engine's commit counter).
inline constexpr uint32_t kTransactionSignatureOffset = 0x34;

// The sector that holds the byte-range lock area just below 2 GiB in version 4 files.
inline constexpr uint32_t kRangeLockSectorV4 = 0x7FFFE;
// Version 3 files stay below the range-lock bytes.
inline constexpr uint64_t kMaxFileSizeV3 = 0x7FFFFF00ull;

inline constexpr std::array<uint8_t, 8> kSignature = {0xD0, 0xCF, 0x11, 0xE0,
                                                      0xA1, 0xB1, 0x1A, 0xE1};

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The header fields (the first 512 bytes of the file).
struct Header {
  uint16_t minorVersion = 0x3E;
  uint16_t majorVersion = 4;
  uint16_t sectorShift = 12;
  uint32_t numDirSectors = 0;
  uint32_t numFatSectors = 0;
  uint32_t firstDirSector = kEndOfChain;
  uint32_t transactionSignature = 0;
  uint32_t firstMiniFatSector = kEndOfChain;
  uint32_t numMiniFatSectors = 0;
  uint32_t firstDifatSector = kEndOfChain;
  uint32_t numDifatSectors = 0;
  std::array<uint32_t, kHeaderDifatSlots> difat{};

  void Serialize(uint8_t* out) const;  // kHeaderFieldsSize bytes
};

enum class HeaderCheck { Ok, NotCompoundFile, Damaged };

// Parses and checks the fixed fields; numbers that depend on the file size are
// checked by the caller.
HeaderCheck ParseHeader(const uint8_t* in, Header* h);

}  // namespace kovard::storage
