// UEFI variable access through gRT: reading a variable into a buffer of the right size, and
// writing one. Relies on gRT (globals.h) and pool.h.
#pragma once

#include "uefi/base.h"

// Reads the variable into a new pool buffer that the caller frees with FreePool. The size is
// asked first and the read repeated if the variable grew in between. On success *Value holds
// the data (a buffer of at least one byte even for an empty variable), *Size its length and
// *Attributes, when given, its attributes. On failure *Value is NULL, *Size 0 and the status is
// GetVariable's (EFI_NOT_FOUND, ...), or EFI_OUT_OF_RESOURCES; EFI_INVALID_PARAMETER for a NULL
// Name, Guid or Value.
EFI_STATUS GetVariableAlloc(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size,
                            UINT32 *Attributes);

// Writes (or, with Size 0, deletes) the variable; SetVariable's status.
EFI_STATUS SetVariableData(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                           const VOID *Data);
