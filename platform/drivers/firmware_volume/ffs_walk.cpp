// The volume, file and section walks of ffs_walk.h. Offsets are kept relative to the volume
// and compared with what remains before anything is added to them. Relies on common/lib
// memory.h and the PI declarations.
#include "platform/drivers/firmware_volume/ffs_walk.h"

#include "common/lib/memory.h"

namespace {

// File starts are aligned from the base of the volume, section starts from the start of the file's
// data, not by memory address.
constexpr UINT64 kFileAlignment = 8;
constexpr UINT64 kSectionAlignment = 4;
// A 24-bit section size with all bits set says that the real size is in the longer header's
// ExtendedSize.
constexpr UINT32 kLongSectionSize = 0xFFFFFF;
// The fixed header, one block-map entry and the entry that ends the map.
constexpr UINT64 kMinimumHeader =
    OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);

// Alignment must be a power of two, or the mask is wrong. 0x1D aligned to 8 gives 0x20; an aligned
// value stays as it is.
UINT64 AlignUp(UINT64 Value, UINT64 Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// Put together from single bytes, so that fields at odd addresses of the image can be read; the
// low byte comes first.
UINT16 Read16(const UINT8 *At) {
  return (UINT16)(At[0] | (At[1] << 8));
}

UINT32 Read32(const UINT8 *At) {
  return (UINT32)At[0] | ((UINT32)At[1] << 8) | ((UINT32)At[2] << 16) | ((UINT32)At[3] << 24);
}

UINT64 Read64(const UINT8 *At) {
  return (UINT64)Read32(At) | ((UINT64)Read32(At + 4) << 32);
}

UINT8 Sum8(const UINT8 *Bytes, UINT64 Count) {
  UINT8 Sum = 0;
  for (UINT64 Index = 0; Index < Count; Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  return Sum;
}

// The state of a file is its highest set bit (after the erase polarity is undone).
BOOLEAN FileIsLive(UINT8 State, BOOLEAN ErasePolarity) {
  // Where erased flash reads as ones, a state bit is set by clearing it. A stored 0xF8 becomes
  // 0x07, whose highest bit, 0x04, is EFI_FILE_DATA_VALID.
  if (ErasePolarity) {
    State = (UINT8)~State;
  }
  UINT8 Highest = 0;
  for (UINT8 Bit = 0x80; Bit != 0; Bit >>= 1) {
    if ((State & Bit) != 0) {
      Highest = Bit;
      break;
    }
  }
  // A file marked for update still counts, as it stays valid until its replacement is complete. A
  // deleted file has a higher bit set and drops out.
  return Highest == EFI_FILE_DATA_VALID || Highest == EFI_FILE_MARKED_FOR_UPDATE ? TRUE : FALSE;
}

// TRUE when the Count bytes are all what erased flash reads.
BOOLEAN IsErased(const UINT8 *Bytes, UINT64 Count, BOOLEAN ErasePolarity) {
  UINT8 Erased = ErasePolarity ? 0xFF : 0x00;
  for (UINT64 Index = 0; Index < Count; Index++) {
    if (Bytes[Index] != Erased) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN ChecksumsHold(const UINT8 *Header, UINT64 HeaderSize, const UINT8 *Data, UINT64 DataSize) {
  // The header sums to zero with the state and the file checksum taken as zero.
  UINT8 Sum = Sum8(Header, HeaderSize);
  // State and the file checksum are taken back out of the sum. The first IntegrityCheck byte, the
  // header's own checksum, stays in and brings the total to zero.
  Sum = (UINT8)(Sum - Header[OFFSET_OF(EFI_FFS_FILE_HEADER, State)]);
  Sum = (UINT8)(Sum - Header[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1]);
  if (Sum != 0) {
    return FALSE;
  }
  UINT8 FileChecksum = Header[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1];
  // Without the checksum attribute the data is not summed at all; the field must then hold the
  // fixed value.
  if ((Header[OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_CHECKSUM) == 0) {
    return FileChecksum == FFS_FIXED_CHECKSUM ? TRUE : FALSE;
  }
  return (UINT8)(Sum8(Data, DataSize) + FileChecksum) == 0 ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS FfsOpenVolume(const UINT8 *Image, UINT64 Size, FFS_VOLUME *Volume,
                         FFS_REFUSALS *Refusals) {
  // Comes before any field is read: the fixed header has to lie inside the image.
  if (Image == nullptr || Size < kMinimumHeader) {
    // The block after this keeps its initialized locals out of scope at OnBadHeader; C++ does not
    // let a goto jump over initializations into their scope.
    goto OnBadHeader;
  }
  {
    UINT64 Length = Read64(Image + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
    UINT16 HeaderLength = Read16(Image + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
    UINT16 ExtHeaderOffset = Read16(Image + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
    EFI_GUID FileSystem;
    CopyMem(&FileSystem, Image + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid),
            sizeof(FileSystem));
    BOOLEAN Ffs2 = CompareGuid(&FileSystem, &kEfiFirmwareFileSystem2Guid);
    BOOLEAN Ffs3 = CompareGuid(&FileSystem, &kEfiFirmwareFileSystem3Guid);
    // Length may be smaller than Size, and bytes after the volume are then ignored. HeaderLength
    // <= Length <= Size is what keeps the two loops below inside the image, and an even
    // HeaderLength lets the header be summed in 16-bit words.
    if (Read32(Image + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE ||
        Image[OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision)] != EFI_FVH_REVISION ||
        (!Ffs2 && !Ffs3) || Length > Size || HeaderLength < kMinimumHeader ||
        HeaderLength > Length || HeaderLength % 2 != 0) {
      goto OnBadHeader;
    }
    // The sum includes the header's checksum field, so a good header comes to zero modulo 65536.
    UINT16 Sum = 0;
    for (UINT64 Offset = 0; Offset < HeaderLength; Offset += 2) {
      Sum = (UINT16)(Sum + Read16(Image + Offset));
    }
    // The block map ends with an all-zero entry inside the header.
    BOOLEAN MapEnds = FALSE;
    for (UINT64 Entry = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
         Entry + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= HeaderLength;
         Entry += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
      // One 64-bit read covers both 32-bit fields of an entry, so only an entry with both at zero
      // ends the map.
      if (Read64(Image + Entry) == 0) {
        MapEnds = TRUE;
        break;
      }
    }
    if (Sum != 0 || !MapEnds) {
      goto OnBadHeader;
    }
    UINT64 FirstFile = HeaderLength;
    if (ExtHeaderOffset != 0) {
      // The offset is compared with Length first, so the subtraction cannot wrap, and the whole
      // fixed part must fit before ExtHeaderSize is read.
      if (ExtHeaderOffset < HeaderLength || ExtHeaderOffset > Length ||
          Length - ExtHeaderOffset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
        goto OnBadHeader;
      }
      UINT32 ExtSize = Read32(Image + ExtHeaderOffset +
                              OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
      if (ExtSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || ExtSize > Length - ExtHeaderOffset) {
        goto OnBadHeader;
      }
      FirstFile = ExtHeaderOffset + ExtSize;
    }
    // The volume is filled in only after every check has passed. Base points into the caller's
    // image, which must outlive the volume and the files and sections found in it.
    Volume->Base = Image;
    Volume->Length = Length;
    // Rounding up can put this past the end of a volume that holds no files; FfsNextFile tests for
    // that before it reads.
    Volume->FirstFile = AlignUp(FirstFile, kFileAlignment);
    Volume->Attributes = Read32(Image + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
    Volume->ErasePolarity = (Volume->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? TRUE : FALSE;
    Volume->LargeFiles = Ffs3;
    return EFI_SUCCESS;
  }

OnBadHeader:
  Refusals->BadVolumeHeader++;
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS FfsNextFile(const FFS_VOLUME *Volume, UINT64 *Cursor, FFS_FILE *File,
                       FFS_REFUSALS *Refusals) {
  // The cursor holds the unaligned end of the previous file, so it is rounded up to where the next
  // header can start.
  UINT64 Offset = AlignUp(*Cursor, kFileAlignment);
  // The first comparison guards the subtraction in the second, since alignment can carry Offset
  // past Length.
  while (Offset <= Volume->Length && Volume->Length - Offset >= sizeof(EFI_FFS_FILE_HEADER)) {
    const UINT8 *Header = Volume->Base + Offset;
    if (IsErased(Header, sizeof(EFI_FFS_FILE_HEADER), Volume->ErasePolarity)) {
      break;  // free space: no file follows
    }
    UINT64 Left = Volume->Length - Offset;
    UINT8 Attributes = Header[OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)];
    UINT64 HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
    UINT64 FileSize = EFI_FFS_SIZE_24(Header + OFFSET_OF(EFI_FFS_FILE_HEADER, Size));
    // The large-file attribute counts only in a volume of the third file system format; elsewhere
    // the 24-bit size is used whatever the bit says.
    if (Volume->LargeFiles && (Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
      if (Left < HeaderSize) {
        Refusals->BadFileSize++;
        break;
      }
      FileSize = Read64(Header + OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize));
    }
    // The lower bound keeps DataSize from wrapping and makes each round move forward. A bad size
    // ends the walk instead of skipping the file, because the next header can be found only
    // through this size.
    if (FileSize < HeaderSize || FileSize > Left) {
      Refusals->BadFileSize++;
      break;
    }
    UINT64 Next = Offset + FileSize;
    const UINT8 *Data = Header + HeaderSize;
    UINT64 DataSize = FileSize - HeaderSize;
    EFI_FV_FILETYPE Type = Header[OFFSET_OF(EFI_FFS_FILE_HEADER, Type)];
    // Pad files and files that are not live are stepped over without a checksum test and without
    // counting as refusals.
    if (FileIsLive(Header[OFFSET_OF(EFI_FFS_FILE_HEADER, State)], Volume->ErasePolarity) &&
        Type != EFI_FV_FILETYPE_FFS_PAD) {
      if (!ChecksumsHold(Header, HeaderSize, Data, DataSize)) {
        // The size was in bounds, so the walk counts this file and goes on to the next one.
        Refusals->BadFileChecksum++;
      } else {
        // The name is the first field of the header, so the copy starts at the header itself.
        CopyMem(&File->Name, Header, sizeof(EFI_GUID));
        File->Type = Type;
        File->Attributes = Attributes;
        File->Offset = Offset;
        File->Next = Next;
        File->Data = Data;
        File->DataSize = DataSize;
        *Cursor = Next;
        return EFI_SUCCESS;
      }
    }
    Offset = AlignUp(Next, kFileAlignment);
  }
  *Cursor = Volume->Length;
  // With the cursor at the volume's end, a further call comes straight back here and counts no
  // refusal again. *File is left as it was.
  return EFI_NOT_FOUND;
}

EFI_STATUS FfsFindFile(const FFS_VOLUME *Volume, const EFI_GUID *Name, FFS_FILE *File,
                       FFS_REFUSALS *Refusals) {
  UINT64 Cursor = Volume->FirstFile;
  // Each round overwrites *File, so after EFI_NOT_FOUND it may hold the last file walked, not a
  // match. The first file with the name wins, and refusals met on the way are added to the
  // caller's counts.
  while (!EFI_ERROR(FfsNextFile(Volume, &Cursor, File, Refusals))) {
    if (CompareGuid(&File->Name, Name)) {
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FfsFindSection(const FFS_FILE *File, EFI_SECTION_TYPE Type, UINTN Instance,
                          FFS_SECTION *Section, FFS_REFUSALS *Refusals) {
  UINT64 Offset = 0;
  UINTN Seen = 0;
  // Only the sections directly in the file are walked; the contents of a section that encloses
  // others are not entered.
  while (Offset < File->DataSize && File->DataSize - Offset >= sizeof(EFI_COMMON_SECTION_HEADER)) {
    const UINT8 *Header = File->Data + Offset;
    UINT64 Left = File->DataSize - Offset;
    UINT64 HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    UINT64 SectionSize = EFI_FFS_SIZE_24(Header);
    if (SectionSize == kLongSectionSize) {
      HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      if (Left < HeaderSize) {
        Refusals->BadSectionSize++;
        return EFI_NOT_FOUND;
      }
      // The extended size counts the longer header too, so HeaderSize is what has to be taken off
      // for the data.
      SectionSize = Read32(Header + OFFSET_OF(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
    }
    // A size of zero would leave Offset where it is and loop forever; the lower bound rules that
    // out. As with files, a bad size ends the search.
    if (SectionSize < HeaderSize || SectionSize > Left) {
      Refusals->BadSectionSize++;
      return EFI_NOT_FOUND;
    }
    EFI_SECTION_TYPE Found = Header[OFFSET_OF(EFI_COMMON_SECTION_HEADER, Type)];
    // Seen advances only on a matching type, as the second test is not evaluated otherwise. For
    // Instance 1 the first match compares 0 with 1 and goes on, and the second compares 1 with 1
    // and is returned.
    if (Found == Type && Seen++ == Instance) {
      Section->Type = Found;
      Section->Data = Header + HeaderSize;
      Section->DataSize = SectionSize - HeaderSize;
      return EFI_SUCCESS;
    }
    // A section of 0x1D bytes at offset 0 puts the next one at 0x20. The last section may lack its
    // padding; Offset then passes DataSize and the loop's first test ends the walk.
    Offset = AlignUp(Offset + SectionSize, kSectionAlignment);
  }
  return EFI_NOT_FOUND;
}
