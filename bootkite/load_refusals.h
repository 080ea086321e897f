// What the image loader refused of its outside input (device paths from the user or a boot
// option, the handles' own paths, what file systems and load-file protocols report), counted by
// reason; each refusal is also said at DEBUG_LEVEL_INFO. Relies on uefi/base.h.
#pragma once

#include "uefi/base.h"

struct IMAGE_LOAD_REFUSALS {
  UINT64 MalformedPath;        // a device path to load that is not well formed
  UINT64 MalformedHandlePath;  // a handle's own device path that is not (skipped)
  UINT64 ExpansionTooDeep;     // short forms that kept expanding into short forms
  UINT64 BadFileInfo;          // file information shorter than its fixed part
  UINT64 FileShorterThanInfo;  // a file that ended before the size its information gave
  UINT64 ImpossibleSize;       // a protocol that said it wrote more than the buffer held
  UINT64 NothingLoaded;        // a load that succeeded without delivering anything
  UINT64 BadMemoryRange;       // a memory range that ends before it starts
};

IMAGE_LOAD_REFUSALS *ImageLoadRefusals();

// Counts one refusal in *Counter and says Why.
VOID CountLoadRefusal(UINT64 *Counter, const CHAR8 *Why);
