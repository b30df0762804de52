/*
 * Binds the calls of an automation client to typed C++ methods and keeps the databases that client
 * has opened. The constructor's table turns each dispatch call into a method call, and the result
 * goes back as a VARIANT. OpenKVBFile hands out a positive integer handle, and the other queries
 * take it to find their database through Lookup. Outcomes travel two ways: a failure value is
 * returned, and a text is left in m_strLastError until a later call replaces or clears it. The
 * object owns the opened databases, the tables kept for each handle and one block of cached
 * samples; OnFinalRelease gives them all up.
 */
#include "kovard/auto_kvb_access.h"

#include "automation/auto_kvb_frame.h"
#include "kovard/entry.h"
#include "kovard/kvbase.h"
#include "module/resources.h"
#include "module/string_table.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"

namespace kovard {

namespace {

VARIANT Text(const std::string& text) { return VARIANT::FromAnsi(text); }

}  // namespace

// Each entry holds a name, a dispatch id, the result type, the parameter types, a number and the
// handler. That number equals the count of trailing VT_VARIANT parameters, for example 3 for
// ReadData and 0 for OpenKVBFile, so change the two together. The handlers capture this, so they
// are good only while the object stays at its address.
CAutoKVBAccess::CAutoKVBAccess()
    : AutomationObject(
          IID_IAutoKVBAccess,
          {
              {"OpenKVBFile",
               kDispOpenKVBFile,
               VT_I4,
               {VT_BSTR},
               0,
               [this](const DispArgs& a) { return VARIANT(OpenKVBFile(a.Path(0))); }},
              {"CloseKVBFile",
               kDispCloseKVBFile,
               VT_BOOL,
               {VT_I4},
               0,
               [this](const DispArgs& a) { return VARIANT::Bool(CloseKVBFile(a.I4(0))); }},
              {"ReadData",
               kDispReadData,
               VT_VARIANT,
               {VT_I4, VT_BSTR, VT_BSTR, VT_VARIANT, VT_VARIANT, VT_VARIANT},
               3,
               [this](const DispArgs& a) {
                 // The three trailing VARIANTs are run, analysis and index, in that order. They
                 // are passed on unconverted because the read itself decides how a selector that
                 // is not given is treated.
                 return ReadData(a.I4(0), a.Ansi(1), a.Ansi(2), a[3], a[4], a[5]);
               }},
              {"ReadImagData",
               kDispReadImagData,
               VT_VARIANT,
               {VT_I4, VT_BSTR, VT_BSTR, VT_VARIANT, VT_VARIANT, VT_VARIANT},
               3,
               [this](const DispArgs& a) {
                 return ReadImagData(a.I4(0), a.Ansi(1), a.Ansi(2), a[3], a[4], a[5]);
               }},
              {"GetAvailableTasks",
               kDispGetAvailableTasks,
               VT_VARIANT,
               {VT_I4},
               0,
               [this](const DispArgs& a) { return GetAvailableTasks(a.I4(0)); }},
              {"GetNumberOfRuns",
               kDispGetNumberOfRuns,
               VT_I4,
               {VT_I4, VT_BSTR},
               0,
               [this](const DispArgs& a) { return VARIANT(GetNumberOfRuns(a.I4(0), a.Ansi(1))); }},
              {"GetNumberOfSamples",
               kDispGetNumberOfSamples,
               VT_I4,
               {VT_I4, VT_BSTR, VT_VARIANT, VT_VARIANT},
               2,
               [this](const DispArgs& a) {
                 return VARIANT(GetNumberOfSamples(a.I4(0), a.Ansi(1), a[2], a[3]));
               }},
              {"GetDataType",
               kDispGetDataType,
               VT_I4,
               {VT_I4, VT_BSTR, VT_BSTR, VT_VARIANT, VT_VARIANT},
               2,
               [this](const DispArgs& a) {
                 return VARIANT(GetDataType(a.I4(0), a.Ansi(1), a.Ansi(2), a[3], a[4]));
               }},
              {"GetDataTypeExp",
               kDispGetDataTypeExp,
               VT_I4,
               {VT_I4, VT_BSTR, VT_BSTR},
               0,
               [this](const DispArgs& a) {
                 return VARIANT(GetDataTypeExp(a.I4(0), a.Ansi(1), a.Ansi(2)));
               }},
              {"GetAvailableChannels",
               kDispGetAvailableChannels,
               VT_VARIANT,
               {VT_I4, VT_BSTR, VT_VARIANT},
               1,
               [this](const DispArgs& a) {
                 return GetAvailableChannels(a.I4(0), a.Ansi(1), a[2]);
               }},
              {"GetAvailableExpChannels",
               kDispGetAvailableExpChannels,
               VT_VARIANT,
               {VT_I4, VT_BSTR},
               0,
               [this](const DispArgs& a) { return GetAvailableExpChannels(a.I4(0), a.Ansi(1)); }},
              {"GetBaseChannelName",
               kDispGetBaseChannelName,
               VT_BSTR,
               {VT_I4, VT_BSTR, VT_VARIANT},
               1,
               [this](const DispArgs& a) {
                 return Text(GetBaseChannelName(a.I4(0), a.Ansi(1), a[2]));
               }},
              {"GetTaskType",
               kDispGetTaskType,
               VT_I4,
               {VT_I4, VT_BSTR},
               0,
               [this](const DispArgs& a) { return VARIANT(GetTaskType(a.I4(0), a.Ansi(1))); }},
              {"GetAnalysisType",
               kDispGetAnalysisType,
               VT_I4,
               {VT_I4, VT_BSTR},
               0,
               [this](const DispArgs& a) { return VARIANT(GetAnalysisType(a.I4(0), a.Ansi(1))); }},
              {"GetAvailableAnalysis",
               kDispGetAvailableAnalysis,
               VT_VARIANT,
               {VT_I4, VT_BSTR},
               0,
               [this](const DispArgs& a) { return GetAvailableAnalysis(a.I4(0), a.Ansi(1)); }},
              {"GetLastError",
               kDispGetLastError,
               VT_BSTR,
               {},
               0,
               [this](const DispArgs&) {
                 // Methods that run in Frame get this scope there; this handler opens it itself
                 // around the call.
                 ModuleStateScope state;
                 return Text(GetLastError());
               }},
              {"GetEnumString",
               kDispGetEnumString,
               VT_BSTR,
               {VT_I4, VT_BSTR, VT_BSTR, VT_I4, VT_VARIANT, VT_VARIANT},
               2,
               [this](const DispArgs& a) {
                 // Analysis comes before index here, after the integer value whose text is wanted.
                 return Text(GetEnumString(a.I4(0), a.Ansi(1), a.Ansi(2), a.I4(3), a[4], a[5]));
               }},
              {"GetChannelDim",
               kDispGetChannelDim,
               VT_I4,
               {VT_I4, VT_BSTR, VT_BSTR, VT_VARIANT, VT_VARIANT},
               2,
               [this](const DispArgs& a) {
                 return VARIANT(GetChannelDim(a.I4(0), a.Ansi(1), a.Ansi(2), a[3], a[4]));
               }},
              {"GetArrayDim",
               kDispGetArrayDim,
               VT_VARIANT,
               {VT_I4, VT_BSTR, VT_BSTR, VT_VARIANT},
               1,
               [this](const DispArgs& a) {
                 return GetArrayDim(a.I4(0), a.Ansi(1), a.Ansi(2), a[3]);
               }},
              {"GetChannelName",
               kDispGetChannelName,
               VT_BSTR,
               {VT_I4, VT_BSTR, VT_BSTR, VT_VARIANT, VT_VARIANT},
               2,
               [this](const DispArgs& a) {
                 // Here index comes before analysis, the reverse of GetChannelDim and GetDataType.
                 // Both are VARIANTs, so the compiler would not notice a swap.
                 return Text(GetChannelName(a.I4(0), a.Ansi(1), a.Ansi(2), a[3], a[4]));
               }},
              {"GetChannelTypeExp",
               kDispGetChannelTypeExp,
               VT_I4,
               {VT_I4, VT_BSTR, VT_BSTR},
               0,
               [this](const DispArgs& a) {
                 return VARIANT(GetChannelTypeExp(a.I4(0), a.Ansi(1), a.Ansi(2)));
               }},
          }) {}

// Stores the loaded text, not its id. Frame calls this in a second try block and leaves the text
// empty if loading throws.
void CAutoKVBAccess::SetError(uint32_t textId) { m_strLastError = LoadKVBString(textId); }

// The map keeps ownership of the result, which is good until CloseKVBFile or OnFinalRelease. On
// null the error text is already set, so callers just return their failure value.
CKVBase* CAutoKVBAccess::Lookup(int32_t handle) {
  const auto it = m_mapHandles.find(handle);
  if (it == m_mapHandles.end()) {
    SetError(kMsgInvalidHandle);
    return nullptr;
  }
  return it->second;
}

// Returns 0 on failure, which is never a valid handle as long as counting starts at 0 or above.
int32_t CAutoKVBAccess::OpenKVBFile(const std::string& path) {
  return Frame<int32_t>(0, kMsgCouldNotOpen, [&]() -> int32_t {
    // The path is the system's name of the file, as it stands.
    fs::PathInfo info;
    // The check and the open below use the same environment, so both look at the same file system.
    Env& env = m_pEnv != nullptr ? *m_pEnv : DefaultEnv();
    // The empty path is ruled out before Stat is called. Checking first lets a client tell a file
    // that cannot be reached from one that is no usable database.
    if (path.empty() || env.Files().Stat(path, &info) != 0) {
      SetError(kMsgNoAccess);
      return 0;
    }
    // Until the map holds it, this pointer has no other owner, so each early exit below has to
    // close the database.
    CKVBase* db = OpenVorandelDataBaseROIn(path.c_str(), &env);
    // A file that is no readable database opens with version 0: no handle for it.
    if (db && db->GetVersion() == 0) CloseVorandelDataBase(db);
    if (!db) {
      SetError(kMsgCouldNotOpen);
      return 0;
    }
    db->SetProgressDialogMode(0);
    // Handles are never reused; the last one an object can give out is INT32_MAX.
    if (m_lLastHandle == INT32_MAX) {
      // Going on would overflow the signed counter in the return statement.
      CloseVorandelDataBase(db);
      SetError(kMsgCouldNotOpen);
      return 0;
    }
    try {
      // The map insertion can throw. With m_lLastHandle at 4 the database goes in under 5, but the
      // counter moves to 5 only in the return, so a failed insertion uses up no handle.
      m_mapHandles.emplace(m_lLastHandle + 1, db);
    } catch (...) {
      CloseVorandelDataBase(db);
      // Frame turns this into the text kMsgCouldNotOpen and the result 0.
      throw;
    }
    ClearError();
    return ++m_lLastHandle;
  });
}

bool CAutoKVBAccess::CloseKVBFile(int32_t handle) {
  return Frame<bool>(false, kMsgCouldNotClose, [&] {
    CKVBase* db = Lookup(handle);
    if (!db) return false;
    // The handle goes before the close is tried, so it is invalid afterwards even if closing
    // fails; a second attempt reports kMsgInvalidHandle. Cached samples of this handle may remain,
    // but they cannot be served: Lookup fails first and no later file gets the same number.
    m_mapHandles.erase(handle);
    m_mapTables.erase(handle);
    const bool closed = CloseVorandelDataBase(db) != 0;
    if (!closed) {
      SetError(kMsgCouldNotClose);
      return false;
    }
    ClearError();
    return true;
  });
}

// Also used by ReadElementColumn when memory for a new block runs out. Clearing m_bCacheValid is
// what prevents a hit; the other fields only go back to blank. m_nCacheFills is left alone, as it
// counts fills over the object's life.
void CAutoKVBAccess::ResetCache() {
  m_aCache.clear();
  // clear() alone would keep the capacity, which can be as much as a whole channel.
  m_aCache.shrink_to_fit();
  m_bCacheValid = false;
  m_cacheState = KvbFileState{};
  m_nCacheSamples = 0;
  m_nCacheSampleSize = 0;
  m_lCacheHandle = 0;
  m_strCacheTask.clear();
  m_strCacheChannel.clear();
  m_lCacheRun = 0;
  m_lCacheAnalysis = 0;
}

// Databases whose handles the client left open can no longer be reached by anyone:
// they are read-only, so closing them loses nothing.
void CAutoKVBAccess::OnFinalRelease() {
  ResetCache();
  m_mapTables.clear();
  for (auto& [handle, db] : m_mapHandles) CloseVorandelDataBase(db);
  // The pointers must not outlive the loop above; with the map empty, a repeated call finds
  // nothing to close.
  m_mapHandles.clear();
}

}  // namespace kovard
