// Variable read and write wrappers (see variables.h). Relies on gRT and pool.h.
#include "common/lib/variables.h"

#include "common/lib/globals.h"
#include "common/lib/pool.h"

namespace {

// A variable that keeps growing between the size query and the read is given up on after
// this many rounds rather than looping for ever.
constexpr UINTN kReadAttempts = 4;

}  // namespace

EFI_STATUS GetVariableAlloc(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size,
                            UINT32 *Attributes) {
  if (Name == nullptr || Guid == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = nullptr;
  if (Size != nullptr) {
    *Size = 0;
  }
  UINTN DataSize = 0;
  UINT32 Found = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, Guid, &Found, &DataSize, nullptr);
  for (UINTN Attempt = 0; Attempt < kReadAttempts; Attempt++) {
    if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_SUCCESS) {
      return Status;
    }
    // An empty variable answers the size query with success and a size of 0; it still gets a
    // buffer so that the caller's ownership is the same in every case.
    UINTN Wanted = DataSize;
    VOID *Buffer = AllocatePool(Wanted == 0 ? 1 : Wanted);
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    DataSize = Wanted;
    Status = gRT->GetVariable((CHAR16 *)Name, Guid, &Found, &DataSize, Buffer);
    if (Status == EFI_SUCCESS && DataSize <= Wanted) {
      *Value = Buffer;
      if (Size != nullptr) {
        *Size = DataSize;
      }
      if (Attributes != nullptr) {
        *Attributes = Found;
      }
      return EFI_SUCCESS;
    }
    FreePool(Buffer);
  }
  return Status == EFI_SUCCESS ? EFI_DEVICE_ERROR : Status;
}

EFI_STATUS SetVariableData(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                           const VOID *Data) {
  if (Name == nullptr || Guid == nullptr || (Size != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return gRT->SetVariable((CHAR16 *)Name, Guid, Attributes, Size, (VOID *)Data);
}
