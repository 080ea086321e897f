// The firmware volume builder (firmware_volume_builder.h): the header with one block-map run,
// the files 8-byte aligned after it, sections 4-byte aligned within each file, free space filled
// with the erased value. Host code.
#include "tests/support/firmware_volume_builder.h"

#include <cstring>

namespace {

// Turns a list of file descriptions into the bytes of a firmware volume. Each file's data is laid
// out first, its header is then filled in and summed, and both are appended to a growing image
// that is finally padded to whole blocks. The volume header is written last, because its length
// fields depend on the finished size, and its checksum comes after every other header field. The
// small Put helpers store little-endian values into bytes that must already exist, since they
// never grow the vector.
void Put16(std::vector<UINT8> &Out, size_t At, UINT64 Value) {
  Out[At] = static_cast<UINT8>(Value);
  Out[At + 1] = static_cast<UINT8>(Value >> 8);
}

void Put32(std::vector<UINT8> &Out, size_t At, UINT64 Value) {
  for (int I = 0; I < 4; I++) {
    Out[At + I] = static_cast<UINT8>(Value >> (8 * I));
  }
}

void Put64(std::vector<UINT8> &Out, size_t At, UINT64 Value) {
  for (int I = 0; I < 8; I++) {
    Out[At + I] = static_cast<UINT8>(Value >> (8 * I));
  }
}

// Writes exactly three bytes, so the byte after a 24-bit size is left alone; values from 0x1000000
// up lose their high bits.
void Put24(std::vector<UINT8> &Out, size_t At, UINT64 Value) {
  for (int I = 0; I < 3; I++) {
    Out[At + I] = static_cast<UINT8>(Value >> (8 * I));
  }
}

// Sections win over Raw when a file has both. Sections with 5 and 2 data bytes give a size of 9 at
// offset 0, three zero bytes, then a size of 6 at offset 12: 18 bytes in all, as padding comes
// only before a section and is not counted in its size.
std::vector<UINT8> FileData(const FvFileSpec &File) {
  if (File.Sections.empty()) {
    return File.Raw;
  }
  std::vector<UINT8> Data;
  for (const FvSectionSpec &Section : File.Sections) {
    while (Data.size() % 4 != 0) {
      Data.push_back(0);
    }
    size_t At = Data.size();
    Data.resize(At + 4 + Section.Data.size());
    Put24(Data, At, 4 + Section.Data.size());
    Data[At + 3] = Section.Type;
    std::memcpy(Data.data() + At + 4, Section.Data.data(), Section.Data.size());
  }
  return Data;
}

}  // namespace

// The old checksum is zeroed first so that it does not count. The stored value brings the 16-bit
// words of the header to a sum of zero: a sum of 0x1234 stores 0xEDCC. The length is taken from
// the image itself, so a changed HeaderLength changes what is summed.
void FixVolumeHeaderChecksum(std::vector<UINT8> &Image) {
  size_t HeaderLength = Image[OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength)] |
                        (Image[OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) + 1] << 8);
  Put16(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), 0);
  UINT16 Sum = 0;
  for (size_t At = 0; At + 1 < HeaderLength && At + 1 < Image.size(); At += 2) {
    Sum = static_cast<UINT16>(Sum + (Image[At] | (Image[At + 1] << 8)));
  }
  Put16(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), static_cast<UINT16>(0 - Sum));
}

std::vector<UINT8> BuildFirmwareVolume(const std::vector<FvFileSpec> &Files,
                                       const FvOptions &Options, FvLayout *Layout) {
  const UINT8 Erased = Options.ErasePolarity ? 0xFF : 0x00;
  // The 16 bytes hold one block-map run and the all-zero entry that ends the map, which stays as
  // the zero fill left it.
  const size_t HeaderLength = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 16;
  std::vector<UINT8> Image(HeaderLength, 0);
  size_t Offset = HeaderLength;
  FvLayout Made;
  Made.HeaderLength = HeaderLength;
  for (const FvFileSpec &File : Files) {
    // Offset always equals Image.size() here, so the gap is filled as free space; a file ending at
    // 101 puts the next header at 104.
    while (Offset % 8 != 0) {
      Image.push_back(Erased);
      Offset++;
    }
    std::vector<UINT8> Data = FileData(File);
    size_t HeaderSize = File.Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
    std::vector<UINT8> Header(HeaderSize, 0);
    std::memcpy(Header.data(), &File.Name, sizeof(EFI_GUID));
    Header[OFFSET_OF(EFI_FFS_FILE_HEADER, Type)] = File.Type;
    UINT8 Attributes =
        (File.DataChecksum ? FFS_ATTRIB_CHECKSUM : 0) | (File.Large ? FFS_ATTRIB_LARGE_FILE : 0);
    Header[OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)] = Attributes;
    if (File.Large) {
      Put64(Header, OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize), HeaderSize + Data.size());
    } else {
      Put24(Header, OFFSET_OF(EFI_FFS_FILE_HEADER, Size), HeaderSize + Data.size());
    }
    // The header checksum is taken with the state and the file checksum at zero.
    UINT8 Sum = 0;
    for (UINT8 B : Header) {
      Sum = static_cast<UINT8>(Sum + B);
    }
    Header[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck)] = static_cast<UINT8>(0 - Sum);
    UINT8 DataSum = 0;
    for (UINT8 B : Data) {
      DataSum = static_cast<UINT8>(DataSum + B);
    }
    Header[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] =
        File.DataChecksum ? static_cast<UINT8>(0 - DataSum) : FFS_FIXED_CHECKSUM;
    UINT8 State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
    // With erase polarity set, a state bit counts as set when it is 0, so the byte is stored
    // inverted.
    Header[OFFSET_OF(EFI_FFS_FILE_HEADER, State)] =
        Options.ErasePolarity ? static_cast<UINT8>(~State) : State;
    Made.FileOffsets.push_back(Offset);
    Image.insert(Image.end(), Header.begin(), Header.end());
    Image.insert(Image.end(), Data.begin(), Data.end());
    Offset += HeaderSize + Data.size();
  }
  // Rounds up to whole blocks, so BlockSize must not be zero; with 0x1000, 0x1001 bytes become
  // 0x2000.
  size_t Length = (Image.size() + Options.BlockSize - 1) / Options.BlockSize * Options.BlockSize;
  Image.resize(Length, Erased);

  EFI_GUID FileSystem = Options.Ffs3 ? kEfiFirmwareFileSystem3Guid : kEfiFirmwareFileSystem2Guid;
  std::memcpy(Image.data() + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &FileSystem,
              sizeof(FileSystem));
  Put64(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength), Length);
  Put32(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  UINT32 Attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED |
                      (Options.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0);
  Put32(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes), Attributes);
  Put16(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), HeaderLength);
  Image[OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  Put32(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap), Length / Options.BlockSize);
  Put32(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 4, Options.BlockSize);
  // Must follow the HeaderLength write, which tells the checksum how far to sum.
  FixVolumeHeaderChecksum(Image);
  if (Layout != nullptr) {
    *Layout = Made;
  }
  return Image;
}
