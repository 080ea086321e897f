// Walking a firmware volume image: the volume header checked (signature, lengths, checksum, file
// system, block map), the FFS files it holds (state, header and data checksums, sizes within
// the volume) and the sections of a file (sizes within the file). Every size is checked before
// it is used, so a damaged image ends the walk instead of leading outside it; what was skipped
// is counted by reason. Relies on uefi/pi/firmware_volume.h.
#pragma once

#include "uefi/pi/firmware_volume.h"

// Why parts of a volume were passed over.
struct FFS_REFUSALS {
  UINT64 BadVolumeHeader;  // the volume itself refused
  UINT64 BadFileSize;      // a file whose size leaves the volume (the walk ends there)
  UINT64 BadFileChecksum;  // header or data checksum wrong (the file is skipped)
  UINT64 BadSectionSize;   // a section whose size leaves its file (the walk ends there)
};

struct FFS_VOLUME {
  const UINT8 *Base;
  UINT64 Length;          // FvLength, within the bytes given
  UINT64 FirstFile;       // offset of the first file
  BOOLEAN ErasePolarity;  // erased bits read as 1
  BOOLEAN LargeFiles;     // the FFS3 file system: files may carry a 64-bit size
  UINT32 Attributes;      // of the volume header
};

struct FFS_FILE {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT64 Offset;      // of the file header within the volume
  UINT64 Next;        // offset where the walk goes on
  const UINT8 *Data;  // after the header
  UINT64 DataSize;
};

struct FFS_SECTION {
  EFI_SECTION_TYPE Type;
  const UINT8 *Data;  // after the header
  UINT64 DataSize;
};

// Checks the header of the Size bytes at Image. EFI_VOLUME_CORRUPTED (counted) when the image
// is no volume we can read.
EFI_STATUS FfsOpenVolume(const UINT8 *Image, UINT64 Size, FFS_VOLUME *Volume,
                         FFS_REFUSALS *Refusals);

// The next valid file at or after offset *Cursor (start with Volume->FirstFile); pad files,
// deleted files and files that fail their checksums are skipped. *Cursor moves past the file
// returned. EFI_NOT_FOUND at the end of the files (or of what can be walked).
EFI_STATUS FfsNextFile(const FFS_VOLUME *Volume, UINT64 *Cursor, FFS_FILE *File,
                       FFS_REFUSALS *Refusals);

// The first valid file named Name.
EFI_STATUS FfsFindFile(const FFS_VOLUME *Volume, const EFI_GUID *Name, FFS_FILE *File,
                       FFS_REFUSALS *Refusals);

// The Instance-th (from 0) section of type Type among the top-level sections of File.
EFI_STATUS FfsFindSection(const FFS_FILE *File, EFI_SECTION_TYPE Type, UINTN Instance,
                          FFS_SECTION *Section, FFS_REFUSALS *Refusals);
