// The platform's EFI_HII_DATABASE_PROTOCOL and EFI_HII_STRING_PROTOCOL, the part applications
// that carry their own string packages rely on: package lists registered (copied) and removed,
// strings read in a package's language, the languages listed. Other members answer
// EFI_UNSUPPORTED. Relies on boot services and common/lib.
#pragma once

#include "uefi/protocol/hii_database.h"
#include "uefi/protocol/hii_string.h"

// What the string service refused of the package lists it was handed, by reason; each refusal is
// also said at DEBUG_LEVEL_INFO.
struct HII_REFUSALS {
  UINT64 MalformedList;   // a package list whose lengths do not add up (refused whole)
  UINT64 MalformedBlock;  // a string block running past its package (the walk stops there)
};

// Installs both protocols on *Handle (a new handle when NULL). One database exists per image: a
// second install gives EFI_ALREADY_STARTED, unless the first was installed in a firmware that is
// gone (a torn-down host model), which is forgotten.
EFI_STATUS HiiDatabaseInstall(EFI_HANDLE *Handle);

// Uninstalls both protocols and frees every package list still registered.
EFI_STATUS HiiDatabaseUninstall(EFI_HANDLE Handle);

// The number of package lists registered now (0 when not installed).
UINTN HiiDatabasePackageListCount();

HII_REFUSALS *HiiRefusals();

// ---- Shared by the two protocol files ----

// The copy of the list named by Handle, or NULL when Handle names none.
const EFI_HII_PACKAGE_LIST_HEADER *HiiFindPackageList(EFI_HII_HANDLE Handle);

// The string protocol record the database installs beside itself.
extern EFI_HII_STRING_PROTOCOL gPlatformHiiString;
