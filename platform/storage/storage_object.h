// The storage and stream handles: reference-counted objects onto one element of an
// open compound file. A handle whose root has gone (or was reverted) answers
// STG_E_REVERTED.
#pragma once

#include <memory>

#include "kovard/storage.h"
#include "platform/storage/compound_file.h"

namespace kovard::storage {

class StorageObject final : public IStorage {
 public:
  StorageObject(std::shared_ptr<CompoundFile> file, uint32_t sid, uint32_t mode, bool root);

  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT CreateStream(const char16_t* name, uint32_t mode, IStream** out) override;
  HRESULT OpenStream(const char16_t* name, uint32_t mode, IStream** out) override;
  HRESULT CreateStorage(const char16_t* name, uint32_t mode, IStorage** out) override;
  HRESULT OpenStorage(const char16_t* name, uint32_t mode, IStorage** out) override;
  HRESULT CopyTo(IStorage* dest, const StgCopyProgress& progress) override;
  HRESULT DestroyElement(const char16_t* name) override;
  HRESULT EnumElements(std::vector<STATSTG>* out) override;
  HRESULT Commit(uint32_t flags) override;
  HRESULT Revert() override;
  HRESULT Stat(STATSTG* st, uint32_t flag) override;

 private:
  friend bool SuspendRoot(IStorage* root);
  friend HRESULT ResumeRoot(IStorage* root);
  friend HRESULT FindStream(IStorage* parent, const char16_t* name, uint32_t mode);
  ~StorageObject() override = default;
  HRESULT Alive() const;
  bool CanWrite() const;
  // Checks name and mode of a child to create or open; finds an existing one.
  HRESULT Prepare(const char16_t* name, uint32_t mode, bool create, std::u16string* n);
  HRESULT OpenChild(const char16_t* name, uint32_t mode, uint8_t type, uint32_t* sid);
  HRESULT CreateChild(const char16_t* name, uint32_t mode, uint8_t type, uint32_t* sid);

  std::shared_ptr<CompoundFile> file_;
  uint32_t sid_;
  uint32_t mode_;
  bool root_;
  uint64_t generation_;
  uint32_t refs_ = 1;
};

// The root storage of a read-only open between two uses of it (CompoundFile::Suspend
// and Resume): SuspendRoot is false, and does nothing, for anything but such a root;
// ResumeRoot gives E_INVALIDARG for anything but a root. While suspended, the root and
// everything opened below it refuse every call but Release (STG_E_REVERTED).
bool SuspendRoot(IStorage* root);
HRESULT ResumeRoot(IStorage* root);

// What OpenStream of parent would answer for the stream name in mode, without opening
// it: the same checks of the name, the mode, the element and its sector chain, and the
// same failure codes (S_OK where the open would succeed). A storage of another kind is
// asked by opening the stream and letting it go again.
HRESULT FindStream(IStorage* parent, const char16_t* name, uint32_t mode);

}  // namespace kovard::storage
