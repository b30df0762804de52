// Other compound-file readers and writers: what the database writes opens in
// python3-olefile (strict), gsf and 7-Zip, and a file that another writer made
// opens as a database and gains the records of a flush.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "core_fixture.h"

namespace kovard::coretest {
namespace {

struct ShellResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};

ShellResult Shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool Have(const std::string& tool) { return Shell("command -v " + tool).status == 0; }

bool HaveOlefile() { return Shell("/usr/bin/python3 -c 'import olefile'").status == 0; }

// Every element path (storages end with '/') and every stream's bytes, as strict
// olefile sees them, one "path size sha" line each, sorted.
std::string OlefileListing(const std::filesystem::path& scratch, const std::string& file) {
  const char* script =
      "import hashlib, olefile, sys\n"
      "o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
      "rows = []\n"
      "for p in o.listdir(streams=True, storages=True):\n"
      "    name = '/'.join(p)\n"
      "    if o.get_type(p) == olefile.STGTY_STORAGE:\n"
      "        rows.append(name + '/')\n"
      "    else:\n"
      "        data = o.openstream(p).read()\n"
      "        assert len(data) == o.get_size(p)\n"
      "        rows.append('%s %d %s' % (name, len(data), hashlib.sha1(data).hexdigest()[:12]))\n"
      "print('\\n'.join(sorted(rows)))\n";
  const std::string py = (scratch / "listing.py").string();
  std::ofstream(py) << script;
  ShellResult r = Shell("/usr/bin/python3 " + py + " '" + file + "'");
  return r.status == 0 ? r.out : "olefile failed: " + r.out;
}

std::string Sha12(const std::filesystem::path& scratch, const std::string& bytes) {
  const std::string f = (scratch / "sha.bin").string();
  std::ofstream(f, std::ios::binary) << bytes;
  ShellResult r = Shell("sha1sum '" + f + "'");
  return r.out.substr(0, 12);
}

// The same listing made from our own reading of the file.
std::string OwnListing(const std::filesystem::path& scratch, const std::string& file) {
  std::string out;
  for (const auto& [name, bytes] : Contents(file)) {
    out += name.back() == '/'
               ? name
               : name + " " + std::to_string(bytes.size()) + " " + Sha12(scratch, bytes);
    out += "\n";
  }
  return out;
}

void ExpectForeignReadersAccept(const std::filesystem::path& scratch, const std::string& file,
                                const std::string& expectedListing) {
  EXPECT_EQ(OlefileListing(scratch, file), expectedListing);
  ShellResult gsf = Shell("gsf list '" + file + "'");
  EXPECT_EQ(gsf.status, 0) << gsf.out;
  EXPECT_EQ(gsf.out.find("WARNING"), std::string::npos) << gsf.out;
  EXPECT_EQ(gsf.out.find("CRITICAL"), std::string::npos) << gsf.out;
  ShellResult sz = Shell("7z t '" + file + "'");
  EXPECT_EQ(sz.status, 0) << sz.out;
}

class ForeignReaders : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (!HaveOlefile() || !Have("gsf") || !Have("7z"))
      GTEST_SKIP() << "python3-olefile, gsf (libgsf-bin) or 7z (p7zip-full) missing";
  }
};

TEST_F(ForeignReaders, AcceptANewDatabaseAndOneAfterFlushes) {
  const std::string file = Path("db.kvb");
  CKVBase* db = CreateVorandelDataBase(file.c_str());
  ASSERT_NE(db, nullptr);
  ExpectForeignReadersAccept(m_dir, file,
                             "Analysis/\nChannel/\nDataSet/\nExp/\nExpData/\nRun/\nTaskData/\n"
                             "Version 5 " +
                                 Sha12(m_dir, std::string("\x04\0\0\0\0", 5)) + "\n");

  // Tables of every size class, flushed twice: small ones in the mini stream, one
  // that grows past the cutoff between the flushes, one large from the start.
  db->SetProgressDialogMode(0);
  CKVBStreamRun* run = db->OpenStreamRun("MuSi_filter", 1);
  CKVBStreamChannel* channel = db->OpenStreamChannel("MuSi_filter_1_TR", 1);
  CKVBStreamDataSet* ds = db->OpenStreamDataSet("MuSi_filter_1_TR_1", 1, 8, 1);
  KvbKeptStreamTestAccess::AddPending(run, std::string(63, 'r'));
  KvbKeptStreamTestAccess::AddPending(channel, std::string(4000, 'c'));
  KvbKeptStreamTestAccess::AddPending(ds, std::string(12 * 50000, 's'));
  ASSERT_EQ(db->Flush(1), 1);
  KvbKeptStreamTestAccess::AddPending(channel, std::string(200, 'C'));
  KvbKeptStreamTestAccess::AddPending(ds, std::string(12 * 3, 'S'));
  ASSERT_EQ(db->Flush(1), 1);
  CloseVorandelDataBase(db);
  ExpectForeignReadersAccept(m_dir, file, OwnListing(m_dir, file));
}

TEST_F(ForeignReaders, FileOfAnotherWriterOpensAndGainsRecords) {
  // A database made by gsf: a hand-encoded version record, the seven sub-storages
  // and one run table.
  const std::filesystem::path src = m_dir / "src";
  const char* storages[] = {"Exp", "Run", "Analysis", "Channel", "DataSet", "ExpData", "TaskData"};
  std::string members = "Version";
  for (const char* s : storages) {
    std::filesystem::create_directories(src / s);
    members += std::string(" ") + s;
  }
  std::ofstream(src / "Version", std::ios::binary) << std::string("\x04\0\0\0\0", 5);
  std::ofstream(src / "Run" / "R", std::ios::binary) << "old;";
  const std::string file = Path("foreign.kvb");
  ShellResult made = Shell("cd '" + src.string() + "' && gsf createole '" + file + "' " + members);
  ASSERT_EQ(made.status, 0) << made.out;

  CKVBase* ro = OpenVorandelDataBaseRO(file.c_str());
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->GetVersion(), 4);
  CloseVorandelDataBase(ro);

  CKVBase* db = OpenVorandelDataBase(file.c_str());
  ASSERT_NE(db, nullptr) << GetLastKVBError();
  db->SetProgressDialogMode(0);
  KvbKeptStreamTestAccess::AddPending(db->OpenStreamRun("R", 0), "new;");
  KvbKeptStreamTestAccess::AddPending(db->OpenStreamChannel("C", 1), std::string(5000, 'c'));
  ASSERT_EQ(db->Flush(1), 1);
  CloseVorandelDataBase(db);

  std::map<std::string, std::string> expected = NewDatabaseContents();
  expected["Run/R"] = "old;new;";
  expected["Channel/C"] = std::string(5000, 'c');
  EXPECT_EQ(Contents(file), expected);
  ExpectForeignReadersAccept(m_dir, file, OwnListing(m_dir, file));
}

}  // namespace
}  // namespace kovard::coretest
