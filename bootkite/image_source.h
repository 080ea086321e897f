// The image-source contract of FetchImage: each source says whether it recognises a resolved
// path and loads the image it names into pages it allocates as the caller asks. The caller owns
// the pages on success (FreeImagePages or FreePages with EFI_SIZE_TO_PAGES of the size) and
// nothing on failure. Relies on the UEFI system table declarations.
#pragma once

#include "uefi/system_table.h"

// DevicePath: the whole (possibly expanded) path; Handle: the handle that owns its leading part
// (none when no handle does); RemainingPath: what is left of the path after that part.
typedef BOOLEAN (*IMAGE_SOURCE_MATCHES)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
// AllocationType and *Address as for AllocatePages (exact address, highest address, anywhere);
// on success *Address is where the image starts and *ImageSize its size in bytes.
typedef EFI_STATUS (*IMAGE_SOURCE_LOAD)(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                                        EFI_ALLOCATE_TYPE AllocationType,
                                        EFI_PHYSICAL_ADDRESS *Address, UINTN *ImageSize);

struct IMAGE_SOURCE {
  const CHAR8 *Name;
  IMAGE_SOURCE_MATCHES Matches;
  IMAGE_SOURCE_LOAD Load;
};

// The sources, in the order FetchImage tries them.
extern const IMAGE_SOURCE kFileSystemSource;      // a file on a simple file system
extern const IMAGE_SOURCE kFirmwareVolumeSource;  // a file in a firmware volume
extern const IMAGE_SOURCE kMemoryRangeSource;     // a range of memory
extern const IMAGE_SOURCE kLoadFileSource;        // a network boot through the load file protocol
extern const IMAGE_SOURCE kTftpSource;            // a download from a TFTP server
