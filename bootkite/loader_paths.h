// Turning the loader's path arguments into device paths: in shell mode the shell's file-path
// resolution first, then device-path text. Relies on the shell library's shell protocol and the
// firmware's device-path-from-text protocol.
#pragma once

#include "uefi/protocol/device_path.h"

// Offers the text in *Text to the shell. A shell resolves any text against the current
// directory, device-path text included ("VenHw(...)/Image" would become a file of that name on
// the current volume), so text that reads as a device path starting at a device node (not a
// bare file path) is left for the device-path conversion; the rest goes to the shell, and what
// it resolves replaces the text (*Text freed and NULL, *Path the shell's device path). Without a
// shell, or when the shell resolves nothing, *Text stays.
VOID OfferPathToShell(const EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText, CHAR16 **Text,
                      EFI_DEVICE_PATH_PROTOCOL **Path);

// Converts *Text (when still held) into *Path with the device-path-from-text protocol and frees
// the text. FALSE when the text is no device path.
BOOLEAN ConvertPathText(const EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText, CHAR16 **Text,
                        EFI_DEVICE_PATH_PROTOCOL **Path);
