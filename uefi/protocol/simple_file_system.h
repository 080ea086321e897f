// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL: opening a volume and reading, writing
// and examining its files, with the file, file-system and volume-label information records.
// Relies on uefi/base.h (EFI_TIME).
#pragma once

#include "uefi/base.h"

// Declares the binary interface for reaching files on a volume. A caller finds the volume protocol
// by its GUID, calls OpenVolume to get the root directory as an EFI_FILE_PROTOCOL, and from that
// handle opens further files, each of which is again an EFI_FILE_PROTOCOL. GetInfo and SetInfo are
// generic: the GUID passed as InformationType decides which of the information records the buffer
// holds. Those records end in a variable-length string, so buffers are sized at run time. The
// layouts are shared with the firmware, which is why member order and offsets must not change.
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
  EFI_GUID_INIT(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
inline constexpr EFI_GUID kEfiSimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

// Passed as InformationType to exchange an EFI_FILE_INFO. It differs from EFI_FILE_SYSTEM_INFO_ID
// just in the last digit of the first field (92 against 93), so the two are easy to confuse.
#define EFI_FILE_INFO_ID \
  EFI_GUID_INIT(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
inline constexpr EFI_GUID kEfiFileInfoGuid = EFI_FILE_INFO_ID;
#define EFI_FILE_SYSTEM_INFO_ID \
  EFI_GUID_INIT(0x09576e93, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
inline constexpr EFI_GUID kEfiFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;
#define EFI_FILE_SYSTEM_VOLUME_LABEL_ID \
  EFI_GUID_INIT(0xdb47d7d3, 0xfe81, 0x11d3, 0x9a, 0x35, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
inline constexpr EFI_GUID kEfiFileSystemVolumeLabelGuid = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;

// The volume protocol and the file protocol are versioned separately; compare each Revision member
// with its own constants.
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000
#define EFI_FILE_PROTOCOL_REVISION 0x00010000
#define EFI_FILE_PROTOCOL_REVISION2 0x00020000
#define EFI_FILE_PROTOCOL_LATEST_REVISION EFI_FILE_PROTOCOL_REVISION2

// Open modes: READ, READ|WRITE or READ|WRITE|CREATE are the only valid combinations.
#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
// The top bit, far from READ and WRITE, so creating a file takes OpenMode 0x8000000000000003.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

// File attributes
#define EFI_FILE_READ_ONLY 0x0000000000000001ull
#define EFI_FILE_HIDDEN 0x0000000000000002ull
#define EFI_FILE_SYSTEM 0x0000000000000004ull
#define EFI_FILE_RESERVED 0x0000000000000008ull
#define EFI_FILE_DIRECTORY 0x0000000000000010ull
#define EFI_FILE_ARCHIVE 0x0000000000000020ull
// Union of the attributes without EFI_FILE_RESERVED: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37.
#define EFI_FILE_VALID_ATTR 0x0000000000000037ull

// SetPosition to this value moves to the end of the file.
#define EFI_FILE_POSITION_END_OF_FILE 0xFFFFFFFFFFFFFFFFull

// ---- Information records ----

// Size counts the whole record including the null-terminated FileName.
struct EFI_FILE_INFO {
  UINT64 Size;
  // FileSize is the length of the contents in bytes, while PhysicalSize is the space the file
  // takes up on the volume; use FileSize to size a read buffer.
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // Declared with one element but runs on past the struct up to its terminator, so copying the
  // struct by value cuts the name short.
  CHAR16 FileName[1];
};
// Use this instead of sizeof when working out a buffer: sizeof also counts FileName[1] and tail
// padding, giving 88. For "a.txt" the record takes 80 + 6 * 2 = 92 bytes, terminator included.
#define SIZE_OF_EFI_FILE_INFO OFFSET_OF(EFI_FILE_INFO, FileName)
static_assert(SIZE_OF_EFI_FILE_INFO == 80, "EFI_FILE_INFO fixed part");
static_assert(OFFSET_OF(EFI_FILE_INFO, CreateTime) == 24, "CreateTime");
static_assert(OFFSET_OF(EFI_FILE_INFO, ModificationTime) == 56, "ModificationTime");
static_assert(OFFSET_OF(EFI_FILE_INFO, Attribute) == 72, "Attribute");

struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  // One byte at offset 8; seven bytes of padding follow, which puts VolumeSize at 16.
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
// BlockSize ends at 36 and CHAR16 needs just 2-byte alignment, so the label starts there, whereas
// sizeof rounds up to 40. A three-character label needs 36 + 4 * 2 = 44 bytes.
#define SIZE_OF_EFI_FILE_SYSTEM_INFO OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeLabel)
static_assert(SIZE_OF_EFI_FILE_SYSTEM_INFO == 36, "EFI_FILE_SYSTEM_INFO fixed part");
static_assert(OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16, "VolumeSize");

// Has no size member and no fixed part: the record is the null-terminated label itself, so its
// length comes from the BufferSize passed beside it.
struct EFI_FILE_SYSTEM_VOLUME_LABEL {
  CHAR16 VolumeLabel[1];
};

// ---- EFI_FILE_PROTOCOL ----

struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32, "EFI_FILE_IO_TOKEN");

struct EFI_FILE_PROTOCOL;
typedef EFI_FILE_PROTOCOL *EFI_FILE_HANDLE;

// FileName is resolved relative to This, so This is normally a directory. Attributes matters when
// OpenMode includes EFI_FILE_MODE_CREATE. The new handle must be released with its own Close or
// Delete.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// Closes the handle in every case; EFI_WARN_DELETE_FAILURE when the file stays.
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
// On a directory each call returns one EFI_FILE_INFO; *BufferSize 0 at the end.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
// *BufferSize is both input and output: bytes to write, then bytes actually written.
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize,
                                           VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// Position is an absolute byte offset. On a directory zero is the one valid value, and it restarts
// the listing that Read steps through.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
// EFI_BUFFER_TOO_SMALL with *BufferSize set to the size needed.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN *BufferSize,
                                              VOID *Buffer);
// BufferSize is passed by value here, unlike in GetInfo, because nothing is returned through it.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This,
                                              const EFI_GUID *InformationType, UINTN BufferSize,
                                              VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                             CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes,
                                             EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

// Function table that is also the handle: each call takes the same pointer back as This. A
// revision 1 table ends after Flush, at 11 * 8 = 88 bytes, so check Revision before touching
// OpenEx or the members after it.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // Revision 2 and later
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 15 * 8, "EFI_FILE_PROTOCOL");

// ---- EFI_SIMPLE_FILE_SYSTEM_PROTOCOL ----

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

// Entry point to a volume. Each successful OpenVolume yields a root handle that the caller closes
// like any other file.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
