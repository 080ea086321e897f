// The hand-off block (HOB) list that the pre-DXE phase leaves for DXE: the generic header, every
// HOB record the platform produces, resource types and attributes, and the configuration-table
// GUID under which the list is published. Relies on uefi/system_table.h for EFI_MEMORY_TYPE.
#pragma once

#include "uefi/system_table.h"

// Describes the records of the HOB list and the macros that walk it. The records lie one after
// another in memory, each starting with EFI_HOB_GENERIC_HEADER, whose HobType selects the struct
// to read and whose HobLength leads to the next record. A walk starts at the hand-off table,
// checks for the end record, handles the current one and steps on with GET_NEXT_HOB. Producer and
// consumer may be built separately, so the layouts are fixed and static_assert checks most of
// them.
#define EFI_HOB_LIST_GUID \
  EFI_GUID_INIT(0x7739f24c, 0x93d7, 0x11d4, 0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
inline constexpr EFI_GUID kEfiHobListGuid = EFI_HOB_LIST_GUID;

// ---- HOB types ----

#define EFI_HOB_TYPE_HANDOFF 0x0001
// Shared by the general, stack, BSP store and module allocation structs below, so the type alone
// does not tell them apart.
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_FV2 0x0009
#define EFI_HOB_TYPE_LOAD_PEIM_UNUSED 0x000A
#define EFI_HOB_TYPE_UEFI_CAPSULE 0x000B
#define EFI_HOB_TYPE_FV3 0x000C
// Retyping a record to this value hides it from searches without moving its neighbours. HobLength
// must stay as it was, since the walk still steps over the record.
#define EFI_HOB_TYPE_UNUSED 0xFFFE
// The end record has a full generic header too, and nothing may be read beyond it.
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

// HobLength is 16 bits and HOBs are kept to multiples of 8 bytes, so one record can be at most
// 0xFFF8 bytes; larger data has to live elsewhere and be pointed to.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;  // of the whole HOB, header included; the next HOB starts right after it
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header");

// ---- Phase hand-off information table (always the first HOB) ----

typedef UINT32 EFI_BOOT_MODE;

// Boot modes are separate values, not flags: 0x03 is not 0x01 and 0x02 combined, so compare for
// equality.
#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03
#define BOOT_WITH_DEFAULT_SETTINGS 0x04
#define BOOT_ON_S4_RESUME 0x05
#define BOOT_ON_S5_RESUME 0x06
#define BOOT_WITH_MFG_MODE_SETTINGS 0x07
#define BOOT_ON_S2_RESUME 0x10
#define BOOT_ON_S3_RESUME 0x11
#define BOOT_ON_FLASH_UPDATE 0x12
#define BOOT_IN_RECOVERY_MODE 0x20

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

// 8 bytes of header, two 32-bit fields and five addresses make 56 bytes with no padding.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  // The free range lies within the EfiMemoryBottom to EfiMemoryTop range, and shrinks as memory is
  // used up.
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  // An absolute address, so it must be updated when a record is appended or the list is copied to
  // another place.
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "hand-off information table");
static_assert(OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "EfiEndOfHobList");

// ---- Memory allocation ----

struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;  // zero, or the GUID naming what the allocation holds
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  // Fills the 4 bytes after the 32-bit type: 16 + 8 + 8 + 4 + 4 = 40.
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40, "memory allocation descriptor");
// The width of an enum can depend on its declaration and the compiler; another width would change
// the record.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is 32 bits wide in HOBs");

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48, "memory allocation HOB");

// Same layout as the general allocation record; the GUID in AllocDescriptor.Name is what marks it
// as the stack.
struct EFI_HOB_MEMORY_ALLOCATION_STACK {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};

struct EFI_HOB_MEMORY_ALLOCATION_BSP_STORE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};

// The first 48 bytes match EFI_HOB_MEMORY_ALLOCATION, so code that only needs the range can read a
// module record as a general one. ModuleName and EntryPoint add 24 bytes, giving 72.
struct EFI_HOB_MEMORY_ALLOCATION_MODULE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER MemoryAllocationHeader;
  EFI_GUID ModuleName;
  EFI_PHYSICAL_ADDRESS EntryPoint;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) == 72, "module allocation HOB");

// ---- Resource descriptor ----

typedef UINT32 EFI_RESOURCE_TYPE;

#define EFI_RESOURCE_SYSTEM_MEMORY 0x00000000u
#define EFI_RESOURCE_MEMORY_MAPPED_IO 0x00000001u
#define EFI_RESOURCE_IO 0x00000002u
#define EFI_RESOURCE_FIRMWARE_DEVICE 0x00000003u
#define EFI_RESOURCE_MEMORY_MAPPED_IO_PORT 0x00000004u
#define EFI_RESOURCE_MEMORY_RESERVED 0x00000005u
#define EFI_RESOURCE_IO_RESERVED 0x00000006u
#define EFI_RESOURCE_MEMORY_UNACCEPTED 0x00000007u
// One past the highest type, for range checks; not a resource type itself.
#define EFI_RESOURCE_MAX_MEMORY_TYPE 0x00000008u

typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;

// State of the range.
#define EFI_RESOURCE_ATTRIBUTE_PRESENT 0x00000001u
#define EFI_RESOURCE_ATTRIBUTE_INITIALIZED 0x00000002u
// Ordinary usable memory carries present, initialized and tested together, 0x7; test for all three
// bits rather than for any one.
#define EFI_RESOURCE_ATTRIBUTE_TESTED 0x00000004u
// The state bits are interleaved with the capability bits below, so select them by name and not
// with one contiguous mask.
#define EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED 0x00000080u
#define EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED 0x00000100u
#define EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED 0x00000200u
#define EFI_RESOURCE_ATTRIBUTE_PERSISTENT 0x00800000u
#define EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE 0x02000000u
// What the range can do.
#define EFI_RESOURCE_ATTRIBUTE_SINGLE_BIT_ECC 0x00000008u
#define EFI_RESOURCE_ATTRIBUTE_MULTIPLE_BIT_ECC 0x00000010u
#define EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_1 0x00000020u
#define EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_2 0x00000040u
#define EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE 0x00000400u
#define EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE 0x00000800u
#define EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE 0x00001000u
#define EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE 0x00002000u
#define EFI_RESOURCE_ATTRIBUTE_16_BIT_IO 0x00004000u
#define EFI_RESOURCE_ATTRIBUTE_32_BIT_IO 0x00008000u
#define EFI_RESOURCE_ATTRIBUTE_64_BIT_IO 0x00010000u
#define EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED 0x00020000u
#define EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTED 0x00040000u
#define EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE 0x00080000u
// The PROTECTABLE flags say that a protection can be applied, and the PROTECTED ones that it is in
// force: here 0x00100000 against 0x00000080.
#define EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE 0x00100000u
#define EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE 0x00200000u
#define EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE 0x00400000u
#define EFI_RESOURCE_ATTRIBUTE_PERSISTABLE 0x01000000u

// Describes ResourceLength bytes from PhysicalStart; 8 + 16 + 4 + 4 + 8 + 8 = 48.
struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48, "resource descriptor HOB");
// The size check would still pass if two fields of equal width were swapped, so the offsets are
// checked as well.
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 24, "ResourceType");
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute) == 28, "ResourceAttribute");
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32, "PhysicalStart");
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength) == 40, "ResourceLength");

// ---- GUID extension: the GUID names the data that follows the record ----

struct EFI_HOB_GUID_TYPE {
  // HobLength covers this 24-byte record and the data after it, so sizeof the struct must not be
  // used to step to the next HOB.
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID extension HOB");

// ---- Firmware volumes ----

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24, "firmware volume HOB");

// Begins with the same 24 bytes as EFI_HOB_FIRMWARE_VOLUME and adds two GUIDs, which makes 56.
struct EFI_HOB_FIRMWARE_VOLUME2 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56, "firmware volume 2 HOB");

struct EFI_HOB_FIRMWARE_VOLUME3 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT32 AuthenticationStatus;
  // Ends at offset 29; three bytes of padding follow, because EFI_GUID needs 4-byte alignment, and
  // FvName starts at 32.
  BOOLEAN ExtractedFv;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME3, FvName) == 32, "FV3 name after padding");

// ---- Processor, pool, capsule ----

struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  // Both sizes are address widths in bits, not byte counts: 48 stands for 2^48 bytes of address
  // space.
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16, "CPU HOB");

// The pool memory follows the header directly, and its size is HobLength minus 8.
struct EFI_HOB_MEMORY_POOL {
  EFI_HOB_GENERIC_HEADER Header;
};

// Holds the location of the capsule, not its contents, so the memory it points to must stay intact
// until it is consumed.
struct EFI_HOB_UEFI_CAPSULE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_UEFI_CAPSULE) == 24, "capsule HOB");

// One pointer seen as whichever HOB it points at.
union EFI_PEI_HOB_POINTERS {
  // Valid for any record, so read HobType through this member before choosing a typed one.
  EFI_HOB_GENERIC_HEADER *Header;
  EFI_HOB_HANDOFF_INFO_TABLE *HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION *MemoryAllocation;
  EFI_HOB_MEMORY_ALLOCATION_BSP_STORE *MemoryAllocationBspStore;
  EFI_HOB_MEMORY_ALLOCATION_STACK *MemoryAllocationStack;
  EFI_HOB_MEMORY_ALLOCATION_MODULE *MemoryAllocationModule;
  EFI_HOB_RESOURCE_DESCRIPTOR *ResourceDescriptor;
  EFI_HOB_GUID_TYPE *Guid;
  EFI_HOB_FIRMWARE_VOLUME *FirmwareVolume;
  EFI_HOB_FIRMWARE_VOLUME2 *FirmwareVolume2;
  EFI_HOB_FIRMWARE_VOLUME3 *FirmwareVolume3;
  EFI_HOB_CPU *Cpu;
  EFI_HOB_MEMORY_POOL *Pool;
  EFI_HOB_UEFI_CAPSULE *Capsule;
  // Byte view for pointer arithmetic: adding HobLength here moves by bytes and not by whole
  // structs.
  UINT8 *Raw;
};

// Walking the list: the next HOB begins HobLength bytes after the current one.
#define GET_HOB_TYPE(HobStart) (((const EFI_HOB_GENERIC_HEADER *)(HobStart))->HobType)
#define GET_HOB_LENGTH(HobStart) (((const EFI_HOB_GENERIC_HEADER *)(HobStart))->HobLength)
// A record at 0x1000 with length 0x30 leads to 0x1030. HobLength must not be 0, or a walk would
// stay on the same record. The result is not const even when HobStart is.
#define GET_NEXT_HOB(HobStart) ((VOID *)((UINT8 *)(HobStart) + GET_HOB_LENGTH(HobStart)))
// Test this before GET_NEXT_HOB, which has no end check of its own.
#define END_OF_HOB_LIST(HobStart) (GET_HOB_TYPE(HobStart) == EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(GuidHob) ((VOID *)((UINT8 *)(GuidHob) + sizeof(EFI_HOB_GUID_TYPE)))
// A length of 40 gives 16 bytes of data. Padding added to reach a multiple of 8 is counted too, so
// the result can exceed what was stored. Use it on GUID extension records only: a length below 24
// would wrap to a large value.
#define GET_GUID_HOB_DATA_SIZE(GuidHob) \
  ((UINT16)(GET_HOB_LENGTH(GuidHob) - sizeof(EFI_HOB_GUID_TYPE)))
