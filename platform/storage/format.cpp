/*
 * Converts between Header and the 512 bytes at the start of the file, with the same fixed
 * little-endian offsets in both directions. ParseHeader refuses a wrong signature, byte order
 * mark, version, sector shift or cutoff, and copies sector numbers and counts out unchecked.
 */
#include "platform/storage/format.h"

namespace kovard::storage {

void Header::Serialize(uint8_t* out) const {
  // Bytes 8 to 0x17 and 0x22 to 0x27 are not stored below; without this they would carry whatever
  // the buffer held into the file.
  std::memset(out, 0, kHeaderFieldsSize);
  std::memcpy(out, kSignature.data(), kSignature.size());
  Put16(out + 0x18, minorVersion);
  Put16(out + 0x1A, majorVersion);
  Put16(out + 0x1C, 0xFFFE);
  Put16(out + 0x1E, sectorShift);
  Put16(out + 0x20, 6);
  Put32(out + 0x28, majorVersion == 3 ? 0 : numDirSectors);
  Put32(out + 0x2C, numFatSectors);
  Put32(out + 0x30, firstDirSector);
  Put32(out + kTransactionSignatureOffset, transactionSignature);
  Put32(out + 0x38, kMiniStreamCutoff);
  Put32(out + 0x3C, firstMiniFatSector);
  Put32(out + 0x40, numMiniFatSectors);
  Put32(out + 0x44, firstDifatSector);
  Put32(out + 0x48, numDifatSectors);
  // 109 slots of 4 bytes from 0x4C end exactly at byte 512.
  for (uint32_t i = 0; i < kHeaderDifatSlots; ++i) Put32(out + 0x4C + 4 * i, difat[i]);
}

HeaderCheck ParseHeader(const uint8_t* in, Header* h) {
  if (std::memcmp(in, kSignature.data(), kSignature.size()) != 0)
    return HeaderCheck::NotCompoundFile;
  h->minorVersion = Get16(in + 0x18);
  h->majorVersion = Get16(in + 0x1A);
  h->sectorShift = Get16(in + 0x1E);
  if (h->majorVersion != 3 && h->majorVersion != 4) return HeaderCheck::NotCompoundFile;
  if (Get16(in + 0x1C) != 0xFFFE) return HeaderCheck::NotCompoundFile;
  // Version 3 goes with 512-byte sectors (1 << 9), version 4 with 4096 (1 << 12). A failed check
  // leaves the fields read so far in h, so h counts only after Ok.
  if (h->sectorShift != (h->majorVersion == 3 ? 9 : 12)) return HeaderCheck::NotCompoundFile;
  if (Get16(in + 0x20) != 6 || Get32(in + 0x38) != kMiniStreamCutoff)
    return HeaderCheck::NotCompoundFile;
  h->numDirSectors = Get32(in + 0x28);
  h->numFatSectors = Get32(in + 0x2C);
  h->firstDirSector = Get32(in + 0x30);
  h->transactionSignature = Get32(in + kTransactionSignatureOffset);
  h->firstMiniFatSector = Get32(in + 0x3C);
  h->numMiniFatSectors = Get32(in + 0x40);
  h->firstDifatSector = Get32(in + 0x44);
  h->numDifatSectors = Get32(in + 0x48);
  for (uint32_t i = 0; i < kHeaderDifatSlots; ++i) h->difat[i] = Get32(in + 0x4C + 4 * i);
  return HeaderCheck::Ok;
}

}  // namespace kovard::storage
