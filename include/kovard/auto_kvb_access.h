// The automation reader: the creatable dispatch object CAutoKVBAccess, through
// which scripts open results databases by handle and list, describe and read what
// they hold.
//
// A client creates the object (CreateObjectByProgID, or the class factory through
// DllGetClassObject), opens files with OpenKVBFile and passes the handle it gets to
// every other method. Every method returns its failure value instead of letting an
// exception out, and leaves the text of the failure for GetLastError; a successful
// call empties that text.
//
// Handles count from 1 per object and are never reused; the database of a handle
// belongs to the object until CloseKVBFile (releasing the object does not close it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kovard/dispatch.h"
#include "kovard/export.h"
#include "kovard/kvbase.h"
#include "kovard/variant.h"

KOVARD_API_BEGIN
namespace kovard {

class CKVBase;

// {AA7DE195-53E9-45B7-B916-5966AEFC3504}
inline constexpr CLSID CLSID_AutoKVBAccess = {
    0xAA7DE195, 0x53E9, 0x45B7, {0xB9, 0x16, 0x59, 0x66, 0xAE, 0xFC, 0x35, 0x04}};
// {46E741FC-A35C-4D21-B070-3CC9B460DB5F}
inline constexpr IID IID_IAutoKVBAccess = {
    0x46E741FC, 0xA35C, 0x4D21, {0xB0, 0x70, 0x3C, 0xC9, 0xB4, 0x60, 0xDB, 0x5F}};

#ifdef KOVARD_EARLIER_RELEASE
inline constexpr const char* kAutoKVBAccessProgID = "Vorandel.Kovard";
#else
inline constexpr const char* kAutoKVBAccessProgID = "VorandelTrans.Kovard";
#endif

// DISPIDs of the dispatch methods (their positions in the method table).
enum eAutoKVBDispID : DISPID {
  kDispOpenKVBFile = 1,
  kDispCloseKVBFile,
  kDispReadData,
  kDispReadImagData,
  kDispGetAvailableTasks,
  kDispGetNumberOfRuns,
  kDispGetNumberOfSamples,
  kDispGetDataType,
  kDispGetDataTypeExp,
  kDispGetAvailableChannels,
  kDispGetAvailableExpChannels,
  kDispGetBaseChannelName,
  kDispGetTaskType,
  kDispGetAnalysisType,
  kDispGetAvailableAnalysis,
  kDispGetLastError,
  kDispGetEnumString,
  kDispGetChannelDim,
  kDispGetArrayDim,
  kDispGetChannelName,
  kDispGetChannelTypeExp,
};

class Env;
// The reader's own helpers (automation/auto_kvb_walk.h), not exported.
class __attribute__((visibility("hidden"))) AutoKvbWalk;
struct __attribute__((visibility("hidden"))) AutoKvbTables;
struct __attribute__((visibility("hidden"))) ChannelEntry;

// Objects live on the heap with one reference for their creator (AutomationObject).
// The C++ methods are those of the dispatch table; selectors and index paths are
// What ReadData or ReadImagData gives, held as one typed column instead of one VARIANT
// a sample: doubles (VT_R8 elements), 32-bit integers (VT_I4), bytes (VT_UI1), or the
// VARIANTs themselves where the elements are not of one type (one value per run,
// empty samples). kEmpty: the call gives VT_EMPTY (the failure value).
struct AutoKvbColumn {
  enum class Kind { kEmpty, kReal, kInteger, kByte, kVariants };
  Kind kind = Kind::kEmpty;
  std::vector<double> reals;
  std::vector<int32_t> integers;
  std::vector<uint8_t> bytes;
  std::vector<VARIANT> variants;
  // Set by the caller before the read: memory for count values of a typed column
  // (doubles for kReal, int32_t for kInteger, bytes for kByte) that the values are
  // read into, in place of the vector of that kind, which stays empty. It is asked at
  // most once a read; null from it fails the read with "Insufficient memory!".
  std::function<void*(Kind kind, size_t count)> place;
};

// VARIANTs as a client passes them (VT_ERROR for an omitted one).
class KOVARD_API CAutoKVBAccess : public AutomationObject {
 public:
  CAutoKVBAccess();

  static constexpr const char* kRuntimeClassName = "CAutoKVBAccess";

  int32_t OpenKVBFile(const std::string& path);
  bool CloseKVBFile(int32_t handle);
  VARIANT ReadData(int32_t handle, const std::string& task, const std::string& channel,
                   const VARIANT& run, const VARIANT& analysis, const VARIANT& index);
  VARIANT ReadImagData(int32_t handle, const std::string& task, const std::string& channel,
                       const VARIANT& run, const VARIANT& analysis, const VARIANT& index);
  // ReadData (imag: ReadImagData) for callers in this process that take the samples as
  // one typed column (the Python package): the same values, texts and failures.
  void ReadColumn(int32_t handle, const std::string& task, const std::string& channel,
                  const VARIANT& run, const VARIANT& analysis, const VARIANT& index, bool imag,
                  AutoKvbColumn* out);
  VARIANT GetAvailableTasks(int32_t handle);
  int32_t GetNumberOfRuns(int32_t handle, const std::string& task);
  int32_t GetNumberOfSamples(int32_t handle, const std::string& task, const VARIANT& run,
                             const VARIANT& analysis);
  int32_t GetDataType(int32_t handle, const std::string& task, const std::string& channel,
                      const VARIANT& analysis, const VARIANT& index);
  int32_t GetDataTypeExp(int32_t handle, const std::string& task, const std::string& name);
  VARIANT GetAvailableChannels(int32_t handle, const std::string& task, const VARIANT& analysis);
  VARIANT GetAvailableExpChannels(int32_t handle, const std::string& task);
  std::string GetBaseChannelName(int32_t handle, const std::string& task, const VARIANT& analysis);
  int32_t GetTaskType(int32_t handle, const std::string& task);
  int32_t GetAnalysisType(int32_t handle, const std::string& task);
  VARIANT GetAvailableAnalysis(int32_t handle, const std::string& task);
  std::string GetLastError() const { return m_strLastError; }
  std::string GetEnumString(int32_t handle, const std::string& task, const std::string& channel,
                            int32_t value, const VARIANT& analysis, const VARIANT& index);
  int32_t GetChannelDim(int32_t handle, const std::string& task, const std::string& channel,
                        const VARIANT& analysis, const VARIANT& index);
  VARIANT GetArrayDim(int32_t handle, const std::string& task, const std::string& channel,
                      const VARIANT& analysis);
  std::string GetChannelName(int32_t handle, const std::string& task, const std::string& channel,
                             const VARIANT& index, const VARIANT& analysis);
  int32_t GetChannelTypeExp(int32_t handle, const std::string& task, const std::string& name);

  // Number of block reads the read cache has made (one per fill).
  uint64_t GetCacheFillCount() const { return m_nCacheFills; }

  // The environment the files that OpenKVBFile opens live in (null, initially: the
  // process's). Files opened before keep theirs; it must outlive them.
  void SetEnvironment(Env* env) { m_pEnv = env; }

 protected:
  void OnFinalRelease() override;

 private:
  friend class AutoKvbWalk;

  // Runs body in the method frame: module state current, every exception caught
  // (text fatalText, result failure).
  template <class R, class F>
  R Frame(R failure, uint32_t fatalText, F&& body);
  // The database of handle; null after setting "Inavlid Handle to KVB!".
  CKVBase* Lookup(int32_t handle);
  void SetError(uint32_t textId);
  void ClearError() { m_strLastError.clear(); }

  // Composite reads (ReadData, ReadImagData); imag selects the imaginary part.
  VARIANT ReadValues(int32_t handle, const std::string& task, const std::string& channel,
                     const VARIANT& run, const VARIANT& analysis, const VARIANT& index, bool imag);
  bool iReadColumn(int32_t handle, const std::string& task, const std::string& channel,
                   const VARIANT& run, const VARIANT& analysis, const VARIANT& index, bool imag,
                   AutoKvbColumn& out);
  // One element of every sample of a composite channel (the reader's own helpers
  // below are not exported).
  __attribute__((visibility("hidden"))) bool ReadElementColumn(
      AutoKvbWalk& walk, int32_t handle, const std::string& task, const std::string& channel,
      int32_t run, const VARIANT& analysis, const VARIANT& index, const ChannelEntry& target,
      int32_t samples, bool imag, AutoKvbColumn& out);
  // The tables read from handle's file in its present state (kept across calls);
  // null when the state cannot be read.
  __attribute__((visibility("hidden"))) AutoKvbTables* KeptTables(int32_t handle, CKVBase& db);
  void ResetCache();

  Env* m_pEnv = nullptr;
  std::map<int32_t, CKVBase*> m_mapHandles;
  int32_t m_lLastHandle = 0;
  // What ReadData read of each handle's task, run, analysis and channel tables,
  // with the file state it was read in.
  std::map<int32_t, std::shared_ptr<AutoKvbTables>> m_mapTables;
  // The read cache: m_nCacheSamples samples of m_nCacheSampleSize bytes of the
  // request in the key, read from the file in the state m_cacheState.
  std::vector<unsigned char> m_aCache;
  bool m_bCacheValid = false;
  KvbFileState m_cacheState;
  uint32_t m_nCacheSamples = 0;
  uint64_t m_nCacheSampleSize = 0;
  int32_t m_lCacheHandle = 0;
  std::string m_strCacheTask;
  std::string m_strCacheChannel;
  int32_t m_lCacheRun = 0;
  int32_t m_lCacheAnalysis = 0;
  uint64_t m_nCacheFills = 0;
  std::string m_strLastError;
};

// Creates the automation object registered under progId (an in-process server
// from the per-user registration: its library is loaded and its class factory
// asked). When progId is not registered, the object of this library's own class
// of that ProgID is made. REGDB_E_CLASSNOTREG when neither knows progId.
HRESULT CreateObjectByProgID(const std::string& progId, IDispatch** out);

}  // namespace kovard

// The in-process server entry points of the library (exported by name).
extern "C" {
kovard::HRESULT DllGetClassObject(const kovard::CLSID& clsid, const kovard::IID& iid, void** out);
kovard::HRESULT DllCanUnloadNow();
// Registers the library's classes for the user; always S_OK.
kovard::HRESULT DllRegisterServer();
#ifndef KOVARD_EARLIER_RELEASE
// Removes the registration; S_OK or SELFREG_E_CLASS.
kovard::HRESULT DllUnregisterServer();
#endif
}
KOVARD_API_END
