// The automation object itself: method table, handles, the error text.
#include <cctype>
#include <fstream>

#include "auto_fixture.h"
#include "outside/resource_module.h"
#include "platform/env/env.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/names.h"

namespace kovard::autotest {
namespace {

// Drives one automation object, m_obj, and checks its method numbering, its handle bookkeeping and
// the error text it keeps. Calls go either straight to a method or by dispatch id through Call,
// which returns the shown result paired with the error text left behind. Both handles and text are
// state of the object, so an expected value depends on the calls made earlier in the same test.
// The AutoFixtureTest cases work on a file that is already open as handle 1, while the AutoTest
// cases open their own files.
TEST_F(AutoTest, MethodsInDispatchOrderFoundInAnyCase) {
  const char* names[] = {"OpenKVBFile",
                         "CloseKVBFile",
                         "ReadData",
                         "ReadImagData",
                         "GetAvailableTasks",
                         "GetNumberOfRuns",
                         "GetNumberOfSamples",
                         "GetDataType",
                         "GetDataTypeExp",
                         "GetAvailableChannels",
                         "GetAvailableExpChannels",
                         "GetBaseChannelName",
                         "GetTaskType",
                         "GetAnalysisType",
                         "GetAvailableAnalysis",
                         "GetLastError",
                         "GetEnumString",
                         "GetChannelDim",
                         "GetArrayDim",
                         "GetChannelName",
                         "GetChannelTypeExp"};
  const auto& methods = m_obj->Methods();
  // An ASSERT, because the loop indexes names by the size of the method table; a longer table
  // would read past the end of the array.
  ASSERT_EQ(methods.size(), std::size(names));
  for (size_t i = 0; i < methods.size(); ++i) {
    EXPECT_EQ(methods[i].name, names[i]);
    // Position and dispid are tied: GetLastError at index 15 must have dispid 16. Inserting a
    // method in the middle shifts the later ids, and the tests below that look up Methods()[id -
    // 1] rely on the same rule.
    EXPECT_EQ(methods[i].dispid, static_cast<DISPID>(i + 1)) << names[i];
    std::string lower = names[i];
    // A negative char is not a valid argument for std::tolower; these names are plain ASCII, so
    // none occurs.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    for (const std::string& spelling : {std::string(names[i]), lower}) {
      // Owns the text that list points into, so it has to live until GetIDsOfNames returns.
      const BSTR wide = AnsiToBstr(spelling);
      const char16_t* list[] = {wide.c_str()};
      // Starts at 0, which is no valid id here because numbering begins at 1; a lookup that
      // reported S_OK without writing the id would fail the check.
      DISPID id = 0;
      ASSERT_EQ(m_obj->GetIDsOfNames(IID_NULL, list, 1, 0, &id), S_OK) << spelling;
      EXPECT_EQ(id, static_cast<DISPID>(i + 1)) << spelling;
    }
  }
  void* iface = nullptr;
  ASSERT_EQ(m_obj->QueryInterface(IID_IAutoKVBAccess, &iface), S_OK);
  // QueryInterface hands out a counted reference, which the caller has to give back or the object
  // stays alive.
  static_cast<IUnknown*>(iface)->Release();
}

TEST_F(AutoTest, HandlesCountUpAndAreNeverReused) {
  const std::string& db = FixturePath();
  // A new object has no error text. The first half of the pair is the result as shown, where a
  // text appears in quotes.
  EXPECT_EQ(Call(kDispGetLastError, {}), std::make_pair(std::string("''"), std::string()));
  EXPECT_EQ(Call(kDispCloseKVBFile, {VARIANT(int32_t{0})}),
            std::make_pair(std::string("false"), std::string("Inavlid Handle to KVB!")));
  EXPECT_EQ(Open(ScratchPath("nothing-here.kvb")), 0);
  EXPECT_EQ(Call(kDispGetLastError, {}).second, "No access to KVB!");
  EXPECT_EQ(Call(kDispGetLastError, {}).second, "No access to KVB!");  // reading keeps it
  // The failed open above returned 0 and used up no number, so the first success gets 1 and also
  // clears the text.
  EXPECT_EQ(Open(db), 1);
  EXPECT_EQ(Call(kDispGetLastError, {}).second, "");
  EXPECT_EQ(Open(db), 2);
  EXPECT_EQ(Open(db), 3);
  EXPECT_EQ(Call(kDispCloseKVBFile, {VARIANT(int32_t{2})}),
            std::make_pair(std::string("true"), std::string()));
  EXPECT_EQ(Call(kDispCloseKVBFile, {VARIANT(int32_t{2})}),
            std::make_pair(std::string("false"), std::string("Inavlid Handle to KVB!")));
  // Handles 1 and 3 are open and 2 is closed; the next number is 4, not the freed 2, so a stale
  // handle can never reach another file.
  EXPECT_EQ(Open(db), 4);
  // Other objects count on their own.
  CAutoKVBAccess* other = new CAutoKVBAccess();
  EXPECT_EQ(other->OpenKVBFile(db), 1);
  EXPECT_TRUE(other->CloseKVBFile(1));
  // Ends the reference held since creation; a counted object is let go with Release, not delete.
  other->Release();
  for (int32_t h : {1, 3, 4}) EXPECT_TRUE(m_obj->CloseKVBFile(h));
}

TEST_F(AutoTest, FilesThatAreNoDatabaseGetNoHandle) {
  const std::string text = ScratchPath("text.kvb");
  // The temporary stream is destroyed at the end of the statement, so the text is written and the
  // file closed before Open reads it.
  std::ofstream(text) << "not a compound file";
  const std::string empty = ScratchPath("empty-file.kvb");
  // The braces matter: with parentheses this would declare a variable named empty instead of
  // creating the file.
  std::ofstream{empty};
  // These paths exist but hold no database, which gives a different text from a path where nothing
  // is found ("No access to KVB!").
  for (const std::string& path : {text, empty, ScratchDir().string()}) {
    EXPECT_EQ(Open(path), 0) << path;
    EXPECT_EQ(m_obj->GetLastError(), "Could not open KVB!") << path;
  }
  EXPECT_EQ(Open(""), 0);
  EXPECT_EQ(m_obj->GetLastError(), "No access to KVB!");
  EXPECT_EQ(Open(FixturePath()), 1);  // the failures used no number
  EXPECT_TRUE(m_obj->CloseKVBFile(1));
}

// An object given an environment opens the files of that environment only.
TEST_F(AutoTest, OpensTheFilesOfItsEnvironment) {
  // Replaces only the file access; Files() hands out a reference to the member mem, so env has to
  // outlive whatever uses it.
  class InMemory final : public Env {
   public:
    fs::Vfs& Files() override { return mem; }
    fs::MemVfs mem;
  } env;
  std::ifstream in(FixturePath(), std::ios::binary);
  // The default-constructed iterator marks the end of the stream. Together with binary mode this
  // copies the fixture byte for byte.
  env.mem.SetFile("/mem/fixture.kvb", std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  const int32_t real = Open(FixturePath());
  ASSERT_EQ(real, 1);
  // Taken before the environment changes, as the reference for both files later on.
  const std::string tasks = Show(m_obj->GetAvailableTasks(real));

  m_obj->SetEnvironment(&env);
  // The file still exists on disk, but the lookup now goes to env, which knows only
  // /mem/fixture.kvb.
  EXPECT_EQ(Open(FixturePath()), 0);
  EXPECT_EQ(m_obj->GetLastError(), "No access to KVB!");
  const int32_t mem = Open("/mem/fixture.kvb");
  // The counter belongs to the object, not to the environment: 1 is still open, the failed open
  // used no number, so this is 2.
  ASSERT_EQ(mem, 2);
  EXPECT_EQ(Show(m_obj->GetAvailableTasks(mem)), tasks);
  // The file opened before stays in its own environment.
  EXPECT_EQ(Show(m_obj->GetAvailableTasks(real)), tasks);
  EXPECT_TRUE(m_obj->CloseKVBFile(mem));
  EXPECT_TRUE(m_obj->CloseKVBFile(real));
  // env is a local of this test while m_obj belongs to the fixture, so the pointer is withdrawn
  // before env is destroyed, after both files are closed.
  m_obj->SetEnvironment(nullptr);
}

// A path that a client passes names the file the system knows under it: the
// client's text as the system's bytes (UTF-8), whatever the code page of the names
// inside the file can hold.
TEST_F(AutoTest, PathsNameFilesByTheSystemsName) {
  // Files are opened in table order and none is closed in between, so the existing ones get 1, 2
  // and 3; a new row in the middle shifts the handles after it.
  struct Case {
    const char* file;  // UTF-8
    bool exists;
    int32_t handle;  // 0: none
    const char* error;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\x9Fe" would
  // be read as one escape, as would "\xBCb". The pieces are joined again after the escapes are
  // read.
  const Case cases[] = {
      {"Gr\xC3\xB6\xC3\x9F"
       "e.kvb",
       true, 1, ""},
      {"\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC.kvb", true, 2, ""},  // "€-日本"
      {"caf\xC3\xA9 au lait.kvb", true, 3, ""},
      {"\xC3\xBC"
       "ber.kvb",
       false, 0, "No access to KVB!"},
  };
  for (const Case& c : cases) {
    const std::string path = ScratchPath(c.file);
    if (c.exists) {
      CKVBase* db = CreateVorandelDataBase(path.c_str());
      ASSERT_NE(db, nullptr) << c.file;
      ASSERT_NE(db->USER_AddAndOpenNewSimulation(1, "", "task", 1, 0, "t"), nullptr);
      // Closed before the automation object opens the same file.
      ASSERT_EQ(CloseVorandelDataBase(db), 1);
    }
    VARIANT h;
    // Sends UTF-16 as a client would, whereas the file was created from the UTF-8 bytes; both must
    // lead to the same name.
    ASSERT_EQ(CallMethod(m_obj, kDispOpenKVBFile, {VARIANT(storage::Utf8ToUtf16(path))}, &h), S_OK);
    EXPECT_EQ(h.lVal(), c.handle) << c.file;
    EXPECT_EQ(m_obj->GetLastError(), c.error) << c.file;
    if (c.handle > 0) {
      // Shows that the handle belongs to the file just made, not merely that something was opened.
      EXPECT_EQ(Call(kDispGetAvailableTasks, {VARIANT(c.handle)}).first, "['task']") << c.file;
    }
  }
}

// The arguments of a method as it declares them: the handle first, the task as a
// text second, then text for the other texts, 1 for numbers and omitted selectors.
template <class Method>
std::vector<VARIANT> Arguments(const Method& method, int32_t handle, const char* task,
                               const char* text) {
  std::vector<VARIANT> args;
  for (VARTYPE type : method.params) {
    // The choice depends on how many arguments exist already: the first is the handle whatever its
    // declared type. For parameters VT_I4, VT_BSTR, VT_BSTR, VT_I4, VT_VARIANT the list becomes
    // handle, task, text, 1, omitted.
    args.push_back(args.empty()                          ? VARIANT(handle)
                   : args.size() == 1 && type == VT_BSTR ? S(task)
                   : type == VT_BSTR                     ? S(text)
                   : type == VT_I4                       ? VARIANT(int32_t{1})
                                                         : Omit());
  }
  return args;
}

// Every method that takes a handle, with a handle that is not in the table.
TEST_F(AutoFixtureTest, UnknownHandleGivesEachMethodsFailureValue) {
  // OpenKVBFile and GetLastError are left out because they take no handle. "empty" means no value
  // at all, unlike the "[]" of a list without entries.
  const std::vector<std::pair<DISPID, const char*>> cases = {
      {kDispCloseKVBFile, "false"},
      {kDispReadData, "empty"},
      {kDispReadImagData, "empty"},
      {kDispGetAvailableTasks, "empty"},
      {kDispGetNumberOfRuns, "-1"},
      {kDispGetNumberOfSamples, "-1"},
      {kDispGetDataType, "-1"},
      {kDispGetDataTypeExp, "-1"},
      {kDispGetAvailableChannels, "empty"},
      {kDispGetAvailableExpChannels, "empty"},
      {kDispGetBaseChannelName, "''"},
      {kDispGetTaskType, "-1"},
      {kDispGetAnalysisType, "-1"},
      {kDispGetAvailableAnalysis, "empty"},
      {kDispGetEnumString, "''"},
      {kDispGetChannelDim, "-1"},
      {kDispGetArrayDim, "empty"},
      {kDispGetChannelName, "''"},
      {kDispGetChannelTypeExp, "-1"},
  };
  for (const auto& [id, failure] : cases) {
    const auto& method = m_obj->Methods()[static_cast<size_t>(id - 1)];
    // Handle 7 was never given out, while the task "single" exists in the fixture, so the handle
    // is what has to be reported.
    EXPECT_EQ(Call(id, Arguments(method, 7, "single", "single")),
              std::make_pair(std::string(failure), std::string("Inavlid Handle to KVB!")))
        << method.name;
  }
}

// Every method that names a task, with a task the file does not hold: each gives its
// failure value (the counts and lists: none) and the same text.
TEST_F(AutoFixtureTest, UnknownTaskGivesEachMethodsFailureValue) {
  // Differs from the table for unknown handles: the number of runs is 0 instead of -1, and the
  // channel and analysis lists are "[]" instead of "empty". Clients can tell the two cases apart
  // by these values as well as by the text.
  const std::vector<std::pair<DISPID, const char*>> cases = {
      {kDispReadData, "empty"},          {kDispReadImagData, "empty"},
      {kDispGetNumberOfRuns, "0"},       {kDispGetNumberOfSamples, "-1"},
      {kDispGetDataType, "-1"},          {kDispGetDataTypeExp, "-1"},
      {kDispGetAvailableChannels, "[]"}, {kDispGetAvailableExpChannels, "[]"},
      {kDispGetBaseChannelName, "''"},   {kDispGetTaskType, "-1"},
      {kDispGetAnalysisType, "-1"},      {kDispGetAvailableAnalysis, "[]"},
      {kDispGetEnumString, "''"},        {kDispGetChannelDim, "-1"},
      {kDispGetArrayDim, "empty"},       {kDispGetChannelName, "''"},
      {kDispGetChannelTypeExp, "-1"},
  };
  for (const auto& [id, failure] : cases) {
    const auto& method = m_obj->Methods()[static_cast<size_t>(id - 1)];
    EXPECT_EQ(Call(id, Arguments(method, 1, "nope", "r")),
              std::make_pair(std::string(failure), std::string("Could not find Task Name!")))
        << method.name;
  }
}

TEST_F(AutoFixtureTest, SuccessEmptiesTheText) {
  // Fails first on purpose, so that the next call has a text to clear.
  EXPECT_EQ(Call(kDispGetTaskType, {VARIANT(int32_t{1}), S("nope")}).second,
            "Could not find Task Name!");
  EXPECT_EQ(Call(kDispGetTaskType, {VARIANT(int32_t{1}), S("single")}),
            std::make_pair(std::string("1"), std::string()));
}

TEST_F(AutoFixtureTest, ArgumentsAreCoercedOrRefused) {
  VARIANT result;
  // Preset to 99, so the later check for 0 proves that the refused call wrote the position of the
  // bad argument, here the handle.
  uint32_t argErr = 99;
  // Text that is a number becomes the handle; other text does not convert.
  EXPECT_EQ(CallMethod(m_obj, kDispGetTaskType, {S("1"), S("single")}, &result), S_OK);
  EXPECT_EQ(Show(result), "1");
  EXPECT_EQ(CallMethod(m_obj, kDispGetTaskType, {S("one"), S("single")}, &result, &argErr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
  EXPECT_EQ(CallMethod(m_obj, kDispGetTaskType, {VARIANT(int32_t{1})}, &result, &argErr),
            DISP_E_PARAMNOTFOUND);
  // Several conversions at once: the method name in lower case, the real 1.0 as handle 1 and the
  // integer 5 as the task text "5". The call itself returns S_OK; the unknown task shows only in
  // the result and the error text.
  EXPECT_EQ(CallMethod(m_obj, "gettasktype", {VARIANT(2.0 - 1.0), VARIANT(int32_t{5})}, &result),
            S_OK);
  EXPECT_EQ(Show(result), "-1");  // the task "5"
  EXPECT_EQ(m_obj->GetLastError(), "Could not find Task Name!");
}

}  // namespace
}  // namespace kovard::autotest

namespace kovard::autotest {
namespace {

using AutoLanguage = AutoTest;

// Texts come from the language resources chosen at start-up; a call leaves the
// resource module that was current before it.
TEST_F(AutoLanguage, TextsOfTheLanguageModule) {
#ifdef KOVARD_LANG_DE_PATH
  const char* module = std::getenv("KOVARD_LANGUAGE_MODULE");
  // German texts are expected only if the environment variable names exactly the German module the
  // build knows; otherwise the English ones are.
  const bool german = module && std::string(module) == KOVARD_LANG_DE_PATH;
#else
  const bool german = false;
#endif
  const ResourceModule* before = GetCurrentResourceModule();
  EXPECT_EQ(Open(ScratchPath("missing.kvb")), 0);
  EXPECT_EQ(m_obj->GetLastError(), german ? "Kein Zugriff auf die KVB!" : "No access to KVB!");
  // Handle 3 is unknown because the open above failed. The German text is compared with a one-byte
  // \xFC, not with UTF-8 as used for the paths above.
  EXPECT_EQ(Call(kDispGetTaskType, {VARIANT(int32_t{3}), S("x")}).second,
            german ? "Ung\xFCltiges Handle der KVB!" : "Inavlid Handle to KVB!");
  EXPECT_EQ(GetCurrentResourceModule(), before);
}

}  // namespace
}  // namespace kovard::autotest
