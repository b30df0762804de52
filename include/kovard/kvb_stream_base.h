// The buffered record stream: one table of records of one kind, with its stream in
// the database file and a memory buffer in which records are collected for writing
// or copied for reading.
#pragma once

#include <cstdint>
#include <string>

#include "kovard/export.h"
#include "kovard/stream_base.h"

namespace kovard {
// The fields of a record kind (streams/record_fields.h); each record class lets its
// own see its members, and the base lets them all see the ID. They are the library's
// own: not exported.
template <class R>
struct __attribute__((visibility("hidden"))) KvbRecordLayout;
}  // namespace kovard

KOVARD_API_BEGIN
namespace kovard {

class CKVBase;

// Stream mode: a set of bits.
enum eKVBStreamModeType : uint32_t {
  KVB_STREAM_APPEND = 0x1,  // the table exists, records are appended
  KVB_STREAM_CREATE = 0x2,  // the table is created (replaced) at its first flush
  KVB_STREAM_WRITE = 0x4,
  KVB_STREAM_READ = 0x8,
  KVB_STREAM_WRITE_APPEND = 0x5,
  KVB_STREAM_WRITE_CREATE = 0x6,
};

// Results are int 1 for success and 0 for failure unless said otherwise.
class KOVARD_API CKVBStreamBase {
 public:
  // Largest piece of a table that one Fill(pos, size) copies into the buffer.
  static constexpr uint64_t kFillChunkSize = 61440;

  CKVBStreamBase(CKVBase* database, const char* name, eKVBStreamModeType mode);
  virtual ~CKVBStreamBase();
  // A stream owns its file stream and buffer; copies are refused.
  CKVBStreamBase(const CKVBStreamBase&) = delete;
  CKVBStreamBase& operator=(const CKVBStreamBase&) = delete;

  // Creates the memory buffer, or empties the one there is.
  virtual int Init();
  // Deletes the file stream and the buffer (unflushed records are dropped); 1.
  virtual int Close();
  // Create or open the table in the storage of the record kind.
  virtual int CreateStream() = 0;
  virtual int OpenStream() = 0;
  // Makes the next live record the current one.
  virtual int Load();
  // Decodes one record at the stream's position; the base decodes nothing (0).
  virtual int iLoad(CStreamBase* stream);
  // Appends the current record to the memory buffer (Encode onto StoreTarget).
  virtual int Store();
  // Writes the current record at the file stream's position (Encode onto
  // StoreDirectTarget); 0 when the stream is not open.
  int StoreDirect();
  // Appends the memory buffer to the table and empties the buffer; negative
  // (STG_E_MEDIUMFULL) when the medium is full.
  virtual int32_t Flush();
  // Copies the chunk of the table at pos (at most 61440 bytes) into the buffer;
  // size receives the table's length and pos the position after the chunk.
  virtual int Fill(uint64_t& pos, uint64_t& size);
  // Copies the whole table into the buffer.
  virtual int Fill();
  virtual int SeekToBegin();
  virtual int SeekToEnd();
  virtual int ReInitValues();
  virtual int32_t GetID();
  virtual void SetID(int32_t id);
  // Empty the buffer, keeping the read position for the next Load.
  virtual void EmptyReadBufferTemporary();
  virtual void EmptyWriteBufferTemporary();

  const std::string& GetStreamName() const { return m_strStreamName; }
  void SetStreamName(const char* name) { m_strStreamName = name ? name : ""; }

  eKVBStreamModeType GetMode() const { return m_eMode; }
  void SetMode(eKVBStreamModeType mode) { m_eMode = mode; }
  uint32_t IsModeRead() const { return m_eMode & KVB_STREAM_READ; }
  uint32_t IsModeWrite() const { return m_eMode & KVB_STREAM_WRITE; }
  uint32_t IsModeCreate() const { return m_eMode & KVB_STREAM_CREATE; }
  uint32_t IsModeAppend() const { return m_eMode & KVB_STREAM_APPEND; }

  CStreamFile* GetStream() const { return m_pStreamFile; }
  CKVBase* GetDatabase() const { return m_pDatabase; }

  // Truncates the table in the file; 0 when it is not open.
  int Empty();
  // 1 when the buffer exists and holds no bytes.
  int IsBufEmpty() const;
  // Bytes stored and not yet flushed; TruncatePending(n) forgets what was stored
  // after the buffer held n of them.
  uint64_t GetPendingSize() const;
  void TruncatePending(uint64_t size);
  // Position of the file stream; 0 when it is not open.
  int32_t SetPos(int32_t pos);
  int32_t GetPos() const;

 protected:
  template <class>
  friend struct KvbRecordLayout;

  // Writes the current record onto target (its buffer or its file stream); 1, or 0
  // with the record kind's store error as the last error. The base, and the sample
  // table (whose entries Store writes its own way), write nothing (0).
  virtual int Encode(CStreamBase* target);
  // The last error of a Store that cannot place its record.
  virtual uint32_t StoreErrorCode() const { return 0; }

  // What Flush does, except that the buffer keeps its bytes; written tells whether
  // they are in the table now.
  int32_t WriteBuffer(bool& written);

  int CreateStreamFile(IStorage* storage);
  int OpenStreamFile(IStorage* storage);
  // 1 when OpenStreamFile of a read-only database would open the table, without
  // opening it (and so without touching the stream kept open, if any).
  int FindStreamFile(IStorage* storage) const;

  // Steps every record kind shares. StoreTarget: where Store appends, the memory
  // buffer positioned at its end; null without a buffer (no code), or when it cannot
  // be positioned (storeCode set). StoreDirectTarget: where StoreDirect writes, the
  // open file stream, or null. AtRecord: the start of every iLoad; false, with the
  // current record emptied, when stream is missing, closed or at its end.
  CStreamBase* StoreTarget(uint32_t storeCode);
  CStreamBase* StoreDirectTarget() const;
  bool AtRecord(CStreamBase* stream);

  // What the record kinds need of their database, in one place.
  enum class StorageKind { Exp, Run, Analysis, Channel, DataSet, ExpData, TaskData };
  IStorage* GetRootStorage() const;
  // The open sub-storage of a kind; null when the database or the storage is closed.
  IStorage* DbStorage(StorageKind kind) const;
  uint32_t DbIsModeRead() const;
  uint32_t DbIsModeWrite() const;
  uint32_t DbIsModeBuffered() const;
  uint32_t DbIsModeDelete() const;
  int32_t DbGetVersion() const;
  int DbOpenREx(int openStorages);
  int DbOpenStorages();
  void DbCloseEx();
  int DbFlush();  // flushes the whole database

  void DeleteStreamFile();

  eKVBStreamModeType m_eMode;
  CStreamFile* m_pStreamFile = nullptr;
  CStreamMemory* m_pMemStream = nullptr;
  CKVBase* m_pDatabase;
  std::string m_strStreamName;
  int32_t m_lID = 0;
  int32_t m_bReadPosPending = 0;
  uint64_t m_lSavedReadPos = 0;  // in the buffer
};

}  // namespace kovard
KOVARD_API_END
