// The class factory, the in-process server entry points, registration and
// creation by ProgID.
#include <fstream>

#include "auto_fixture.h"
#include "outside/scoped_env.h"
#include "platform/automation/registration.h"

namespace kovard::autotest {
namespace {

using kovard::testing::ScopedEnv;

class AutoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_config = ScratchDir() / (std::string("config_") + info->name());
    std::filesystem::create_directories(m_config);
    m_env = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", m_config.c_str());
  }
  void TearDown() override { m_env.reset(); }

  // The task type of "multi" in the fixture, asked through disp.
  static std::string TaskTypeThrough(IDispatch* disp) {
    VARIANT h, type;
    EXPECT_EQ(CallMethod(disp, "OpenKVBFile", {VARIANT::FromAnsi(FixturePath())}, &h), S_OK);
    EXPECT_EQ(CallMethod(disp, "GetTaskType", {h, VARIANT::FromAnsi("multi")}, &type), S_OK);
    VARIANT closed;
    EXPECT_EQ(CallMethod(disp, "CloseKVBFile", {h}, &closed), S_OK);
    return Show(h) + ":" + Show(type) + ":" + Show(closed);
  }

  std::filesystem::path m_config;
  std::unique_ptr<ScopedEnv> m_env;
};

TEST_F(AutoServerTest, ProgIdOfTheRelease) {
#ifdef KOVARD_EARLIER_RELEASE
  EXPECT_STREQ(kAutoKVBAccessProgID, "Vorandel.Kovard");
#else
  EXPECT_STREQ(kAutoKVBAccessProgID, "VorandelTrans.Kovard");
#endif
}

TEST_F(AutoServerTest, ClassFactoryMakesIndependentObjects) {
  void* out = nullptr;
  const CLSID other = {0x12345678, 0, 0, {}};
  EXPECT_EQ(::DllGetClassObject(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(::DllGetClassObject(CLSID_AutoKVBAccess, IID_IClassFactory, &out), S_OK);
  auto* factory = static_cast<IClassFactory*>(out);
  EXPECT_EQ(::DllCanUnloadNow(), S_FALSE);  // a client holds the factory
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &a), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAutoKVBAccess, &b), S_OK);
  factory->Release();
  EXPECT_EQ(::DllCanUnloadNow(), S_FALSE);  // objects alive
  EXPECT_EQ(TaskTypeThrough(static_cast<IDispatch*>(a)), "1:2:true");
  EXPECT_EQ(TaskTypeThrough(static_cast<IDispatch*>(b)), "1:2:true");
  static_cast<IDispatch*>(a)->Release();
  static_cast<IDispatch*>(b)->Release();
  EXPECT_EQ(::DllCanUnloadNow(), S_OK);
}

TEST_F(AutoServerTest, RegistrationRoundTrip) {
  ASSERT_EQ(::DllRegisterServer(), S_OK);
  ServerEntry entry;
  ASSERT_EQ(FindServerEntry(kAutoKVBAccessProgID, &entry), S_OK);
  EXPECT_EQ(entry.clsid, CLSID_AutoKVBAccess);
  EXPECT_EQ(entry.libraryPath, ModulePath());
  EXPECT_EQ(::DllRegisterServer(), S_OK);  // again: replaced, not doubled
  std::vector<ServerEntry> entries;
  ASSERT_EQ(ReadServerEntries(&entries), S_OK);
  EXPECT_EQ(entries.size(), 1u);
#ifndef KOVARD_EARLIER_RELEASE
  EXPECT_EQ(::DllUnregisterServer(), S_OK);
  EXPECT_EQ(FindServerEntry(kAutoKVBAccessProgID, &entry), REGDB_E_CLASSNOTREG);
#endif
  // A configuration folder that cannot be made: still S_OK, nothing registered.
  const std::string blocker = (m_config / "file").string();
  std::ofstream(blocker) << "x";
  ScopedEnv env("XDG_CONFIG_HOME", blocker.c_str());
  EXPECT_EQ(::DllRegisterServer(), S_OK);
  EXPECT_NE(FindServerEntry(kAutoKVBAccessProgID, &entry), S_OK);
}

TEST_F(AutoServerTest, CreationByProgId) {
  IDispatch* disp = nullptr;
  // Nothing registered: this library's own class.
  ASSERT_EQ(CreateObjectByProgID(kAutoKVBAccessProgID, &disp), S_OK);
  EXPECT_EQ(TaskTypeThrough(disp), "1:2:true");
  disp->Release();
  EXPECT_EQ(CreateObjectByProgID("Nobody.Here", &disp), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(disp, nullptr);

  // Registered: the object comes from the shared library named in the registration
  // (its objects are not counted by the code linked into this program).
  const std::string library = std::string(KOVARD_BINARY_DIR) + "/libkovard.so";
  ASSERT_TRUE(std::filesystem::exists(library));
  ASSERT_EQ(WriteServerEntries({{kAutoKVBAccessProgID, CLSID_AutoKVBAccess, library}}), S_OK);
  const uint32_t before = LiveObjectCount();
  ASSERT_EQ(CreateObjectByProgID(kAutoKVBAccessProgID, &disp), S_OK);
  EXPECT_EQ(LiveObjectCount(), before);
  EXPECT_EQ(TaskTypeThrough(disp), "1:2:true");
  disp->Release();

  // Registered to a library that cannot be loaded.
  ASSERT_EQ(WriteServerEntries(
                {{kAutoKVBAccessProgID, CLSID_AutoKVBAccess, (m_config / "missing.so").string()}}),
            S_OK);
  EXPECT_EQ(CreateObjectByProgID(kAutoKVBAccessProgID, &disp), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(disp, nullptr);
}

}  // namespace
}  // namespace kovard::autotest
