// Host tests only: firmware volume images built from a description (files with sections, or
// raw data), with correct header, file and section checksums, sizes and alignment, so that a
// test can hand a real image to the platform's volume driver and damage exactly what it wants.
// Relies on the PI declarations.
#pragma once

#include <cstddef>
#include <vector>

#include "uefi/pi/firmware_volume.h"

struct FvSectionSpec {
  EFI_SECTION_TYPE Type;
  std::vector<UINT8> Data;
};

struct FvFileSpec {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<FvSectionSpec> Sections;  // the file's data, when it has sections
  std::vector<UINT8> Raw;               // the file's data otherwise (a raw file)
  bool DataChecksum = false;            // FFS_ATTRIB_CHECKSUM with a real data checksum
  bool Large = false;                   // FFS_ATTRIB_LARGE_FILE with the 64-bit size (FFS3)
};

inline FvFileSpec SectionedFile(const EFI_GUID &Name, EFI_FV_FILETYPE Type,
                                std::vector<FvSectionSpec> Sections) {
  FvFileSpec File;
  File.Name = Name;
  File.Type = Type;
  File.Sections = std::move(Sections);
  return File;
}

inline FvFileSpec RawFile(const EFI_GUID &Name, std::vector<UINT8> Data) {
  FvFileSpec File;
  File.Name = Name;
  File.Type = EFI_FV_FILETYPE_RAW;
  File.Raw = std::move(Data);
  return File;
}

struct FvOptions {
  bool ErasePolarity = true;
  bool Ffs3 = false;
  UINT32 BlockSize = 0x1000;
};

struct FvLayout {
  std::vector<size_t> FileOffsets;  // of each file's header, in the order given
  size_t HeaderLength = 0;
};

std::vector<UINT8> BuildFirmwareVolume(const std::vector<FvFileSpec> &Files,
                                       const FvOptions &Options = {}, FvLayout *Layout = nullptr);

// Recomputes the 16-bit checksum of the volume header (after a test changed a header field).
void FixVolumeHeaderChecksum(std::vector<UINT8> &Image);
