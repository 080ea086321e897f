// The variable store behind GetVariable, SetVariable, GetNextVariableName and QueryVariableInfo:
// UEFI semantics for attributes, deletion, append and enumeration; the non-volatile variables
// persisted to a file (loaded at construction, rewritten atomically on every change to them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "uefi/system_table.h"

class VariableStore {
 public:
  // File empty: everything is volatile for the model's lifetime. A missing file is an empty
  // store; an unreadable or corrupted one is moved aside to File + ".corrupt" (".corrupt.N"
  // when that name is taken; nothing of it is lost), the store starts empty and LoadStatus()
  // tells why.
  explicit VariableStore(std::string File);

  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes,
                         UINTN *DataSize, VOID *Data) const;
  EFI_STATUS GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Vendor) const;
  EFI_STATUS SetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes,
                         UINTN DataSize, const VOID *Data);
  EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorageSize,
                               UINT64 *RemainingStorageSize, UINT64 *MaximumVariableSize) const;

  // After ExitBootServices only variables with EFI_VARIABLE_RUNTIME_ACCESS are visible.
  void OnExitBootServices() { Exited_ = true; }

  // ---- Test API ----
  struct Variable {
    std::u16string Name;
    EFI_GUID Vendor;
    UINT32 Attributes;
    std::vector<UINT8> Data;
  };
  const std::vector<Variable> &All() const { return Variables_; }
  // The variable's data, or none.
  std::optional<std::vector<UINT8>> Read(const std::u16string &Name, const EFI_GUID &Vendor,
                                         UINT32 *Attributes = nullptr) const;
  // SetVariable with the test's arguments (same rules, same persistence).
  EFI_STATUS Write(const std::u16string &Name, const EFI_GUID &Vendor, UINT32 Attributes,
                   const std::vector<UINT8> &Data);
  // Bytes of storage for each kind (non-volatile, volatile); a variable costs its name, its
  // data and a header of kRecordOverhead bytes. Defaults: 64 KiB each, 32 KiB per variable.
  void SetCapacity(UINT64 StorageBytes, UINT64 MaximumVariableBytes);
  static constexpr UINT64 kRecordOverhead = 32;
  // The next N writes of non-volatile variables fail with EFI_DEVICE_ERROR and change nothing.
  void FailNextNonVolatileWrites(unsigned N) { FailWrites_ = N; }
  // How the file was loaded: EFI_SUCCESS (also for a missing file), EFI_VOLUME_CORRUPTED,
  // EFI_INCOMPATIBLE_VERSION or EFI_DEVICE_ERROR.
  EFI_STATUS LoadStatus() const { return LoadStatus_; }
  const std::string &File() const { return File_; }
  // Writes of the file so far (a test can check that volatile changes do not write it).
  UINT64 FileWrites() const { return FileWrites_; }

 private:
  const Variable *Find(const CHAR16 *Name, const EFI_GUID &Vendor) const;
  UINT64 Used(bool NonVolatile) const;
  bool Visible(const Variable &V) const;
  void Load();
  bool Save();

  std::string File_;
  std::vector<Variable> Variables_;  // in creation order, which enumeration follows
  UINT64 Capacity_ = 64 * 1024;
  UINT64 MaximumVariable_ = 32 * 1024;
  unsigned FailWrites_ = 0;
  EFI_STATUS LoadStatus_ = EFI_SUCCESS;
  UINT64 FileWrites_ = 0;
  bool Exited_ = false;
};

// Length in characters of a null-terminated CHAR16 text.
size_t Char16Length(const CHAR16 *Text);
