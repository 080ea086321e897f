// Device path nodes (hardware, ACPI, messaging, media, BBS, end) as they lie in memory, and the
// three device-path services: node/path to text, text to node/path, and the path utilities.
// Nodes are byte-packed; the node header EFI_DEVICE_PATH_PROTOCOL is in uefi/system_table.h.
#pragma once

#include "uefi/system_table.h"

// The interface installed under this GUID is the first node of the path itself, not a table of
// functions, so a consumer walks it in memory by node length.
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  EFI_GUID_INIT(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
inline constexpr EFI_GUID kEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// ---- Node types ----

#define HARDWARE_DEVICE_PATH 0x01
// A subtype has meaning only together with its type: 0x05 is USB under messaging (0x03) but a
// media protocol under media (0x04). Compare both bytes before casting a node to one of the
// structures below.
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7f

// Subtype 0xff ends the whole path, while 0x01 ends just one instance and another follows. A walk
// that stops at the end type alone would miss the later instances.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
// An end node is a bare header. It counts toward the size of a path: one PCI node and its end node
// take 6 + 4 = 10 bytes.
#define END_DEVICE_PATH_LENGTH 4

// Hardware subtypes
#define HW_PCI_DP 0x01
#define HW_PCCARD_DP 0x02
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05
#define HW_BMC_DP 0x06

// ACPI subtypes
#define ACPI_DP 0x01
#define ACPI_EXTENDED_DP 0x02
#define ACPI_ADR_DP 0x03
#define ACPI_NVDIMM_DP 0x04

// Messaging subtypes
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_FIBRECHANNEL_DP 0x03
#define MSG_1394_DP 0x04
#define MSG_USB_DP 0x05
#define MSG_I2O_DP 0x06
// The numbering jumps from 0x06 to 0x09, so subtypes are not a dense index.
#define MSG_INFINIBAND_DP 0x09
#define MSG_VENDOR_DP 0x0a
#define MSG_MAC_ADDR_DP 0x0b
#define MSG_IPv4_DP 0x0c
#define MSG_IPv6_DP 0x0d
#define MSG_UART_DP 0x0e
#define MSG_USB_CLASS_DP 0x0f
#define MSG_USB_WWID_DP 0x10
#define MSG_DEVICE_LOGICAL_UNIT_DP 0x11
#define MSG_SATA_DP 0x12
#define MSG_ISCSI_DP 0x13
#define MSG_VLAN_DP 0x14
#define MSG_FIBRECHANNELEX_DP 0x15
#define MSG_SASEX_DP 0x16
#define MSG_NVME_NAMESPACE_DP 0x17
#define MSG_URI_DP 0x18
#define MSG_UFS_DP 0x19
#define MSG_SD_DP 0x1a
#define MSG_BLUETOOTH_DP 0x1b
#define MSG_WIFI_DP 0x1c
#define MSG_EMMC_DP 0x1d
#define MSG_BLUETOOTH_LE_DP 0x1e
#define MSG_DNS_DP 0x1f
#define MSG_NVDIMM_NAMESPACE_DP 0x20
#define MSG_REST_SERVICE_DP 0x21
#define MSG_NVMEOF_NAMESPACE_DP 0x22

// Media subtypes
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09

// BBS subtypes
#define BBS_BBS_DP 0x01

#pragma pack(push, 1)

// ---- Hardware ----

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function comes before Device, the reverse of the usual device.function notation: device 0x1f,
  // function 2 is stored as the bytes 02 1f.
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6, "PCI node");

struct PCCARD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
};
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5, "PC card node");

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  // Since the end is inclusive, the length is EndingAddress - StartingAddress + 1: 0x1000 to
  // 0x1fff covers 0x1000 bytes.
  EFI_PHYSICAL_ADDRESS EndingAddress;  // inclusive: the last byte of the range
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24, "memory-mapped node");
static_assert(OFFSET_OF(MEMMAP_DEVICE_PATH, StartingAddress) == 8, "StartingAddress");
static_assert(OFFSET_OF(MEMMAP_DEVICE_PATH, EndingAddress) == 16, "EndingAddress");

// Hardware, messaging and media vendor nodes share this layout; vendor data may follow.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The GUID decides how the trailing data is read; its size is the node length minus 20. The type
  // and subtype still have to be set to match: 0x01/0x04, 0x03/0x0a or 0x04/0x03.
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node");

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8, "controller node");

struct BMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  // A 64-bit value at offset 5, kept as bytes because it is unaligned; copy it out rather than
  // reading it through a UINT64 pointer.
  UINT8 BaseAddress[8];
};
static_assert(sizeof(BMC_DEVICE_PATH) == 13, "BMC node");

// ---- ACPI ----

#define PNP_EISA_ID_CONST 0x41d0
// The vendor code goes in the low 16 bits and the product number in the high 16.
// EISA_PNP_ID(0x0a03) gives 0x0a030000 | 0x41d0 = 0x0a0341d0, and EISA_ID_TO_NUM turns that back
// into 0x0a03.
#define EISA_ID(Name, Num) ((UINT32)((Name) | ((Num) << 16)))
#define EISA_PNP_ID(PnpId) (EISA_ID(PNP_EISA_ID_CONST, (PnpId)))
#define EISA_ID_TO_NUM(Id) ((Id) >> 16)

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12, "ACPI node");

// Followed by the HID, UID and CID strings, each null-terminated ASCII.
struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A non-empty string after the structure takes the place of the matching number. Even when all
  // three strings are empty their terminators remain, so the shortest complete node is 16 + 3 = 19
  // bytes.
  UINT32 HID;
  UINT32 UID;
  UINT32 CID;
};
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16, "ACPI extended node");

// More _ADR values may follow the first.
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The number of values comes from the node length: (length - 4) / 4, so a 12-byte node holds
  // two.
  UINT32 ADR;
};
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8, "ACPI _ADR node");

struct ACPI_NVDIMM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NFITDeviceHandle;
};
static_assert(sizeof(ACPI_NVDIMM_DEVICE_PATH) == 8, "ACPI NVDIMM node");

// ---- Messaging ----

struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // 0 is the primary channel and 1 the secondary; in the next field 0 is the master and 1 the
  // slave.
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
};
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8, "ATAPI node");

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
static_assert(sizeof(SCSI_DEVICE_PATH) == 8, "SCSI node");

struct FIBRECHANNEL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Fills the gap after the 4-byte header so that the 64-bit fields fall at offsets 8 and 16 even
  // though the structure is packed.
  UINT32 Reserved;
  UINT64 WWN;
  UINT64 Lun;
};
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24, "Fibre Channel node");

struct F1394_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // A 64-bit identifier, not a 16-byte EFI_GUID.
  UINT64 Guid;
};
static_assert(sizeof(F1394_DEVICE_PATH) == 16, "1394 node");

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6, "USB node");

// 0xFFFF in VendorId/ProductId and 0xFF in the class fields match anything.
struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11, "USB class node");
static_assert(OFFSET_OF(USB_CLASS_DEVICE_PATH, DeviceClass) == 8, "DeviceClass");

// Followed by the serial number: CHAR16 up to the end of the node, not null-terminated.
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The serial number has (node length - 10) / 2 characters: a 26-byte node carries 8. Code that
  // wants an ordinary string must copy them and add the terminator itself.
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
};
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10, "USB WWID node");
static_assert(OFFSET_OF(USB_WWID_DEVICE_PATH, VendorId) == 6, "WWID VendorId");

struct I2O_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Tid;
};
static_assert(sizeof(I2O_DEVICE_PATH) == 8, "I2O node");

struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
};
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5, "logical unit node");

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;  // 0xFFFF: the device is connected straight to the HBA
  UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10, "SATA node");

// A mask for PortMultiplierPortNumber: 0xFFFF & 0x8000 is nonzero, so a bit test recognises the
// direct-connection value, while comparing for equality with 0x8000 would not.
#define SATA_HBA_DIRECT_CONNECT_FLAG 0x8000

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The address field is 32 bytes whatever the interface, which puts IfType at offset 36. An
  // Ethernet address uses just the first 6 bytes.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;  // RFC 3232 network interface type: 1 for Ethernet
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37, "MAC address node");

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  // The IP protocol number, such as 6 for TCP or 17 for UDP.
  UINT16 Protocol;
  // FALSE means the address comes from DHCP. This single byte pushes the gateway to the odd offset
  // 19 (4 + 4 + 4 + 2 + 2 + 2 + 1), so the addresses after it are unaligned.
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27, "IPv4 node");
static_assert(OFFSET_OF(IPv4_DEVICE_PATH, GatewayIpAddress) == 19, "IPv4 gateway");

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  // 0 for a manually set address, 1 for stateless autoconfiguration, 2 for stateful configuration.
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
};
static_assert(sizeof(IPv6_DEVICE_PATH) == 60, "IPv6 node");

struct INFINIBAND_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ResourceFlags;
  UINT8 PortGid[16];
  UINT64 ServiceId;
  UINT64 TargetPortId;
  UINT64 DeviceId;
};
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48, "InfiniBand node");

struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  // A code rather than a count: 1 is one stop bit, 2 is one and a half, 3 is two. Parity is coded
  // too, with 1 for none, 2 for even and 3 for odd; 0 selects the default in both.
  UINT8 StopBits;
};
static_assert(sizeof(UART_DEVICE_PATH) == 19, "UART node");

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6, "VLAN node");

// Followed by the iSCSI target name, ASCII, not null-terminated.
struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;
  UINT16 LoginOption;
  UINT64 Lun;
  // The target name starts right after this field, at offset 18, and its length is the node length
  // minus 18.
  UINT16 TargetPortalGroupTag;
};
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18, "iSCSI node");

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  // The 64-bit EUI-64 of the namespace, not a 128-bit UUID; 0 when the namespace has none.
  UINT64 NamespaceUuid;
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16, "NVMe namespace node");

// Followed by the URI, ASCII, not null-terminated; an empty URI is allowed.
struct URI_DEVICE_PATH {
  // The node length is the sole bound on the URI: length - 4 characters, and a length of exactly 4
  // means an empty one. Searching for a terminator would run into the next node.
  EFI_DEVICE_PATH_PROTOCOL Header;
};
static_assert(sizeof(URI_DEVICE_PATH) == 4, "URI node header");

struct UFS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // One byte each here, against two in the SCSI node, so the two layouts cannot be read through
  // each other.
  UINT8 Pun;
  UINT8 Lun;
};
static_assert(sizeof(UFS_DEVICE_PATH) == 6, "UFS node");

struct SD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};
static_assert(sizeof(SD_DEVICE_PATH) == 5, "SD node");

struct EMMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Same layout as the SD node; just the subtype, 0x1d against 0x1a, tells them apart.
  UINT8 SlotNumber;
};
static_assert(sizeof(EMMC_DEVICE_PATH) == 5, "eMMC node");

// Followed by one or more EFI_IP_ADDRESS values.
struct DNS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // One flag covers the whole address list. Each EFI_IP_ADDRESS takes 16 bytes even for IPv4, so
  // the count is (node length - 5) / 16: two servers make a 37-byte node.
  UINT8 IsIPv6;
};
static_assert(sizeof(DNS_DEVICE_PATH) == 5, "DNS node");

// ---- Media ----

#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02

#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Partitions count from 1; 0 stands for the whole device.
  UINT32 PartitionNumber;
  // Start and size are in logical blocks, so multiply by the block size of the medium to get
  // bytes.
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType selects the reading: for an MBR disk the 32-bit signature fills the first 4
  // bytes and the rest are zero; for GPT all 16 bytes are the partition's unique GUID.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
// Without the packing, the UINT64 members would round this up to 48 bytes. Nodes follow each other
// with no padding, so the next one starts at offset 42 and may be unaligned.
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "hard drive node");
static_assert(OFFSET_OF(HARDDRIVE_DEVICE_PATH, Signature) == 24, "hard drive Signature");
static_assert(OFFSET_OF(HARDDRIVE_DEVICE_PATH, SignatureType) == 41, "hard drive SignatureType");

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The entry number in the El Torito boot catalog; 0 is the initial/default entry.
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24, "CD-ROM node");

// Followed by the path name: null-terminated CHAR16 up to the end of the node.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
};
// Use this for length sums, since sizeof already counts one CHAR16 and gives 6. For "\EFI", four
// characters and the terminator, the node is 4 + 5 * 2 = 14 bytes.
#define SIZE_OF_FILEPATH_DEVICE_PATH OFFSET_OF(FILEPATH_DEVICE_PATH, PathName)
static_assert(SIZE_OF_FILEPATH_DEVICE_PATH == 4, "file path node header");

struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20, "media protocol node");

// A file in a firmware volume, by the file's name GUID.
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "firmware file node");
static_assert(OFFSET_OF(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName) == 4, "FvFileName");

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Same layout as the firmware file node, but this GUID names the volume. A path to a file puts
  // the volume node (0x07) first and the file node (0x06) after it.
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20, "firmware volume node");

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24, "offset range node");

struct MEDIA_RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The low half is element 0 and the high half element 1: 0x180000000 is stored as { 0x80000000,
  // 0x1 }.
  UINT32 StartingAddr[2];  // 64-bit values at 4-byte alignment, hence the halves
  UINT32 EndingAddr[2];
  EFI_GUID TypeGuid;
  UINT16 Instance;
};
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38, "RAM disk node");

// ---- BBS ----

#define BBS_TYPE_FLOPPY 0x01
#define BBS_TYPE_HARDDRIVE 0x02
#define BBS_TYPE_CDROM 0x03
#define BBS_TYPE_PCMCIA 0x04
#define BBS_TYPE_USB 0x05
#define BBS_TYPE_EMBEDDED_NETWORK 0x06
#define BBS_TYPE_BEV 0x80
#define BBS_TYPE_UNKNOWN 0xff

// Followed by the description string, null-terminated ASCII.
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Holds one of the BBS_TYPE values above. The description starts at offset 8 and keeps its
  // terminator even when empty, for a minimum node of 9 bytes.
  UINT16 DeviceType;
  UINT16 StatusFlag;
};
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8, "BBS node");

#pragma pack(pop)

// ---- Device path to text ----

#define EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID \
  EFI_GUID_INIT(0x8b843e20, 0x8132, 0x4852, 0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c)
inline constexpr EFI_GUID kEfiDevicePathToTextProtocolGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;

// The returned text is pool memory that the caller frees; none when memory runs out.
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_NODE)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode,
                                                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
// DisplayOnly and AllowShortcuts permit shorter forms that may drop detail. Pass FALSE for
// DisplayOnly when the text is to be converted back into a path.
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_PATH)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// These functions take no This pointer. Member order is the binary interface between separately
// built modules, so it must not change; the same holds for the two tables below.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};

// ---- Device path from text ----

#define EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID \
  EFI_GUID_INIT(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e)
inline constexpr EFI_GUID kEfiDevicePathFromTextProtocolGuid =
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;

// The returned path is pool memory that the caller frees; none for bad text or no memory.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_NODE)(
    const CHAR16 *TextDeviceNode);
// Parses a whole path and closes it with an end node, whereas the node form returns a single node
// that still has to be appended to a path.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_PATH)(
    const CHAR16 *TextDevicePath);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};

// ---- Device path utilities ----

#define EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID \
  EFI_GUID_INIT(0x0379be4e, 0xd706, 0x437d, 0xb0, 0x37, 0xed, 0xb8, 0x2f, 0xb7, 0x72, 0xa4)
inline constexpr EFI_GUID kEfiDevicePathUtilitiesProtocolGuid =
    EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;

// Counts bytes up to and including the end-of-path node, instance ends included; a null path gives
// 0.
typedef UINTN(EFIAPI *EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The end node of Src1 is dropped, not kept in the middle: two 10-byte paths of one 6-byte node
// each join into 6 + 6 + 4 = 16 bytes. The result is a new allocation and both sources stay as
// they were.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_PATH)(
    const EFI_DEVICE_PATH_PROTOCOL *Src1, const EFI_DEVICE_PATH_PROTOCOL *Src2);
// DeviceNode is a single node and needs no end node after it. The old path is not freed, so a loop
// that builds a path node by node must free each intermediate result.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_NODE)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DeviceNode);
// Here the first path's end node stays as an instance end: two 10-byte paths give 6 + 4 + 6 + 4 =
// 20 bytes.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);
// Returns a copy of the current instance, which the caller frees, and moves *DevicePathInstance to
// the next one, or to null after the last. Pass a scratch pointer, or the start of the path is
// lost and can no longer be freed.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE)(
    EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance, UINTN *DevicePathInstanceSize OPTIONAL);
typedef BOOLEAN(EFIAPI *EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// NodeLength includes the 4-byte header, so a PCI node needs 6; a length below 4 yields null. The
// caller fills in the fields after the header and frees the node.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_CREATE_NODE)(UINT8 NodeType,
                                                                              UINT8 NodeSubType,
                                                                              UINT16 NodeLength);

struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
  EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE GetDevicePathSize;
  EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH DuplicateDevicePath;
  EFI_DEVICE_PATH_UTILS_APPEND_PATH AppendDevicePath;
  EFI_DEVICE_PATH_UTILS_APPEND_NODE AppendDeviceNode;
  EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE AppendDevicePathInstance;
  EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE GetNextDevicePathInstance;
  EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE IsDevicePathMultiInstance;
  EFI_DEVICE_PATH_UTILS_CREATE_NODE CreateDeviceNode;
};
