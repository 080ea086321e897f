// The DXE services table: global coherency domain (memory and I/O space) services and the
// driver dispatcher (Dispatch, Schedule, Trust, ProcessFirmwareVolume). Found as a
// configuration table by its GUID. Relies on uefi/system_table.h for the table header.
#pragma once

#include "uefi/system_table.h"

// Declares the binary interface of the DXE services: enums and descriptors for the memory and I/O
// space maps, a function pointer type for each service, and the table that holds the pointers. A
// caller finds the table by GUID and calls through its members. For address space, a range is
// added before it can be allocated, and freed before it is removed. For drivers,
// ProcessFirmwareVolume yields a volume handle, Schedule or Trust marks a file in such a volume,
// and Dispatch runs what has become ready.
#define DXE_SERVICES_TABLE_GUID \
  EFI_GUID_INIT(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9)
// The macro can only initialise a GUID; this object has an address that can be passed to lookups
// and comparisons.
inline constexpr EFI_GUID kDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;

// The low byte 0x44 is 'D', so the text reads forwards in little-endian memory.
#define DXE_SERVICES_SIGNATURE 0x565245535f455844ull  // "DXE_SERV"
#define DXE_SERVICES_MAJOR_REVISION 1
#define DXE_SERVICES_MINOR_REVISION 70
// The major number is in the upper 16 bits and the minor in the lower: 1 and 70 give 0x00010046.
#define DXE_SERVICES_REVISION ((DXE_SERVICES_MAJOR_REVISION << 16) | DXE_SERVICES_MINOR_REVISION)

// ---- Global coherency domain ----

enum EFI_GCD_MEMORY_TYPE : UINT32 {
  // The values count up from 0 and are shared with separately built code, so a new type may only
  // go just before the Maximum entry.
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  // An upper bound for range checks (7), not a memory type.
  EfiGcdMemoryTypeMaximum
};

enum EFI_GCD_IO_TYPE : UINT32 {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
};

// For the MaxAddress kinds the BaseAddress argument of the allocate call holds the highest
// acceptable address on entry, and for EfiGcdAllocateAddress the exact address wanted.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

// Describes one range of Length bytes from BaseAddress. Four bytes of padding follow the 32-bit
// type to align the handles: 32 + 4 + 4 + 16 = 56.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // Capabilities are the attributes the range can support; Attributes are those now in force and
  // should be a subset.
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56, "GCD memory space descriptor");

struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // As in the memory descriptor, 4 bytes of padding follow: 16 + 4 + 4 + 16 = 40.
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40, "GCD I/O space descriptor");

typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Capabilities);
// Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KiB boundary.
// BaseAddress is read for some allocate types and receives the chosen address.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                      UINTN Alignment, UINT64 Length,
                                                      EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      EFI_HANDLE ImageHandle,
                                                      EFI_HANDLE DeviceHandle OPTIONAL);
// Free undoes an allocation and leaves the range in the map; remove undoes an add. Both have the
// same signature, so the compiler does not catch one used for the other.
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                    UINT64 Length);
// The caller provides the descriptor, which is filled in for the range that contains BaseAddress.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(
    EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
// Same signature as the capabilities setter below, so a mix-up of the two compiles.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            UINT64 Length, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                              UINT64 Length, UINT64 Capabilities);
// The service allocates the array and returns it through MemorySpaceMap; the caller must free it
// with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(
    UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType,
                                             EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// Follows the memory version, with Alignment again an exponent; BaseAddress here is an I/O port
// address held in a 64-bit type.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                  EFI_GCD_IO_TYPE GcdIoType, UINTN Alignment,
                                                  UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                  EFI_HANDLE ImageHandle,
                                                  EFI_HANDLE DeviceHandle OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
// As with the memory map, the returned array is the caller's to free.
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);

// ---- Dispatcher ----

// Runs every driver whose dependencies are now met; EFI_NOT_FOUND when none was dispatched.
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// Marks a driver that waits for an explicit request; it does not start the driver, so a Dispatch
// call must follow.
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
// Size is the length of the volume image in bytes. The handle returned is the kind that Schedule
// and Trust take.
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader,
                                                        UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);

// Callers built separately reach a service by its offset, so members must not be reordered,
// removed or inserted in the middle.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  // SetMemorySpaceCapabilities is not here among its relatives but at the end of the table; moving
  // it up would shift the slots that follow.
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  // Dispatcher
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  // One firmware volume
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Added later, so it sits last
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
// A 24-byte header and 18 pointers of 8 bytes make 168.
static_assert(sizeof(EFI_DXE_SERVICES) == 24 + 18 * 8, "EFI_DXE_SERVICES has 18 members");
// The total size cannot reveal reordering. This check, at offset 128, catches a member moved from
// one side of Dispatch to the other.
static_assert(OFFSET_OF(EFI_DXE_SERVICES, Dispatch) == 24 + 13 * 8, "Dispatch slot");

typedef EFI_DXE_SERVICES EFI_DXE_SERVICES_TABLE;
