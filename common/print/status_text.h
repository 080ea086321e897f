// The names %r prints for status codes (status_text.cpp). Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

// The text of Status, or NULL for a status without a name (printed as its low 32 bits).
const CHAR8 *StatusText(EFI_STATUS Status);
