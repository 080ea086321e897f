// The platform's EFI_UNICODE_COLLATION2_PROTOCOL (language "en"): case-blind comparison, pattern
// matching and case conversion for Latin-1 text, FAT 8.3 character conversion. Relies on boot
// services for installation only.
#pragma once

#include "uefi/protocol/unicode_collation.h"

// The one protocol instance (constant functions, no state); valid for the life of the image.
EFI_UNICODE_COLLATION2_PROTOCOL *UnicodeCollationProtocol();

// Installs the instance on *Handle (a new handle when *Handle is NULL).
EFI_STATUS UnicodeCollationInstall(EFI_HANDLE *Handle);

// Removes the instance from Handle.
EFI_STATUS UnicodeCollationUninstall(EFI_HANDLE Handle);
