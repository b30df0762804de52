// An output file written under a temporary name beside its final path and moved
// into place at the end; dropped (the temporary file removed) when not committed.
#pragma once

#include <string>

namespace kovard::kvb {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Checks that out may be written (it does not exist, or force is set and it is a
  // file other than input) and creates the empty temporary file. False with the
  // reason printed.
  bool Begin(const std::string& out, const std::string& input, bool force);
  // The temporary path, its empty file removed so that the writer creates it anew
  // (exclusively): a file cut to length 0 when it is opened is written out to the
  // disk as it is closed on some file systems (ext4), and the export would wait
  // for the disk.
  const std::string& TempPathToCreate();
  // Moves the temporary file to the output path; false with the reason printed.
  bool Commit();

 private:
  std::string m_out, m_temp;
  bool m_force = false;
};

}  // namespace kovard::kvb
