// A sound results database and the ways the hostile files of the table damage it.
//
// The sound file holds task "amp" (one transient: reals "t" and "out" of 600 samples,
// complex "z", an array "arr" of two reals and "free" of six bytes a value, of four) and task
// "sweep" (two runs of real "x", each with a parameter table). A damage takes the bytes of that
// file and changes them: a table's bytes through the compound file, or the container itself (FAT,
// directory, sizes) byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kovard::hostile {

using Bytes = std::vector<uint8_t>;

// The sound file's bytes (recorded once per process into dir).
const Bytes& SoundFile(const std::string& dir);

// The damages by name, "Sound" (none) among them; each makes the hostile file from
// the sound file's bytes.
using Damage = std::function<Bytes(const Bytes&)>;
const std::map<std::string, Damage>& Damages();

// The bytes of stream "Storage/name" of a file image ("" when it does not exist) and
// the image with that stream's bytes replaced (or the stream removed: remove).
std::string GetStream(const Bytes& file, const std::string& element);
Bytes PutStream(const Bytes& file, const std::string& element, const std::string* bytes);
// The name of the first stream of a sub-storage whose name starts with prefix.
std::string FindStream(const Bytes& file, const std::string& storage, const std::string& prefix);

// Just enough of the container's layout to damage it: the FAT of the header's
// sectors, the directory chain, and the directory entry of an element.
struct Layout {
  explicit Layout(Bytes* file);
  uint8_t* Sector(uint32_t s);
  void SetFat(uint32_t s, uint32_t next);
  uint32_t Fat(uint32_t s) const { return s < fat.size() ? fat[s] : 0xFFFFFFFEu; }
  // The directory entry (128 bytes) of the element called name; null when none.
  uint8_t* Entry(const std::u16string& name);
  // Its index in the directory.
  uint32_t Sid(const std::u16string& name);

  Bytes* f;
  uint32_t sectorSize = 512;
  uint32_t firstDirSector = 0;
  std::vector<uint32_t> fatSectors;
  std::vector<uint32_t> fat;
  std::vector<uint32_t> dirChain;
};

}  // namespace kovard::hostile
