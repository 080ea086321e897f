// Layout of the UEFI and PI declarations in uefi/: record offsets that other firmware and the
// wire fix, bit-field allocation of packed headers, GUID macro values against their published
// text form, and the HOB list walking macros over a hand-built list.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "uefi/uefi.h"

namespace {

// ---- Offsets ----

struct FieldOffset {
  // Text in the form "Type.Field" built by the AT macro. It takes no part in the comparison and
  // serves to name the failing row in the test output.
  const char *Field;
  // Value of offsetof as the compiler building this test computes it, so it reflects the packing
  // and alignment in force for the test build.
  size_t Actual;
  // Offset in bytes, written as a plain literal. It must stay independent of the declaration:
  // deriving it from sizeof or another offsetof would let a wrong layout agree with itself.
  size_t Expected;
};

// Makes one table row from a type, a member and a literal. AT(EFI_SIMPLE_NETWORK_MODE,
// HwAddressSize, 4) becomes {"EFI_SIMPLE_NETWORK_MODE.HwAddressSize",
// offsetof(EFI_SIMPLE_NETWORK_MODE, HwAddressSize), 4}. The # operator takes its argument
// unexpanded, so the text is what the row spells. Field may be a nested member such as
// Dhcp4.Header.Xid, because it is passed on to offsetof as written.
#define AT(Type, Field, Expected) \
  { #Type "." #Field, offsetof(Type, Field), Expected }

// Offsets a careless declaration gets wrong: natural padding after BOOLEANs and 16-bit fields,
// packed device path nodes, nested records and the slots of long member tables.
const FieldOffset kFieldOffsets[] = {
    // Simple network mode: ten 32-bit counters, then the MAC address arrays.
    AT(EFI_SIMPLE_NETWORK_MODE, HwAddressSize, 4),
    AT(EFI_SIMPLE_NETWORK_MODE, ReceiveFilterSetting, 28),
    AT(EFI_SIMPLE_NETWORK_MODE, MCastFilterCount, 36),
    AT(EFI_SIMPLE_NETWORK_MODE, MCastFilter, 40),
    AT(EFI_SIMPLE_NETWORK_MODE, CurrentAddress, 552),
    AT(EFI_SIMPLE_NETWORK_MODE, BroadcastAddress, 584),
    AT(EFI_SIMPLE_NETWORK_MODE, PermanentAddress, 616),
    AT(EFI_SIMPLE_NETWORK_MODE, IfType, 648),
    AT(EFI_SIMPLE_NETWORK_MODE, MediaPresentSupported, 651),
    AT(EFI_SIMPLE_NETWORK_MODE, MediaPresent, 652),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, Receive, 104),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, Mode, 120),
    // Managed network
    AT(EFI_MANAGED_NETWORK_CONFIG_DATA, TransmitQueueTimeoutValue, 4),
    AT(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter, 8),
    AT(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableUnicastReceive, 10),
    AT(EFI_MANAGED_NETWORK_CONFIG_DATA, EnablePromiscuousReceive, 13),
    AT(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableReceiveTimestamps, 15),
    AT(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling, 16),
    AT(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketLength, 24),
    AT(EFI_MANAGED_NETWORK_RECEIVE_DATA, BroadcastFlag, 40),
    AT(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType, 44),
    AT(EFI_MANAGED_NETWORK_RECEIVE_DATA, DestinationAddress, 48),
    AT(EFI_MANAGED_NETWORK_TRANSMIT_DATA, ProtocolType, 16),
    AT(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength, 20),
    AT(EFI_MANAGED_NETWORK_TRANSMIT_DATA, HeaderLength, 24),
    AT(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable, 32),
    AT(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer, 8),
    AT(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Packet, 16),
    AT(EFI_MANAGED_NETWORK_PROTOCOL, Poll, 56),
    // ARP
    AT(EFI_ARP_CONFIG_DATA, SwAddressLength, 2),
    AT(EFI_ARP_CONFIG_DATA, StationAddress, 8),
    AT(EFI_ARP_CONFIG_DATA, RetryTimeOut, 24),
    AT(EFI_ARP_FIND_DATA, HwAddressType, 6),
    AT(EFI_ARP_FIND_DATA, SwAddressLength, 11),
    // IPv4
    AT(EFI_IP4_CONFIG_DATA, UseDefaultAddress, 5),
    AT(EFI_IP4_CONFIG_DATA, StationAddress, 6),
    AT(EFI_IP4_CONFIG_DATA, SubnetMask, 10),
    AT(EFI_IP4_CONFIG_DATA, TypeOfService, 14),
    AT(EFI_IP4_CONFIG_DATA, DoNotFragment, 16),
    AT(EFI_IP4_CONFIG_DATA, ReceiveTimeout, 20),
    AT(EFI_IP4_CONFIG_DATA, TransmitTimeout, 24),
    AT(EFI_IP4_MODE_DATA, MaxPacketSize, 4),
    AT(EFI_IP4_MODE_DATA, ConfigData, 8),
    AT(EFI_IP4_MODE_DATA, IsConfigured, 36),
    AT(EFI_IP4_MODE_DATA, GroupCount, 40),
    AT(EFI_IP4_MODE_DATA, RouteTable, 64),
    AT(EFI_IP4_MODE_DATA, IcmpTypeList, 80),
    AT(EFI_IP4_HEADER, TypeOfService, 1),
    AT(EFI_IP4_HEADER, Identification, 4),
    AT(EFI_IP4_HEADER, Fragmentation, 6),
    AT(EFI_IP4_HEADER, Protocol, 9),
    AT(EFI_IP4_HEADER, Checksum, 10),
    AT(EFI_IP4_HEADER, DestinationAddress, 16),
    AT(EFI_IP4_RECEIVE_DATA, HeaderLength, 24),
    AT(EFI_IP4_RECEIVE_DATA, OptionsLength, 40),
    AT(EFI_IP4_RECEIVE_DATA, FragmentCount, 60),
    AT(EFI_IP4_RECEIVE_DATA, FragmentTable, 64),
    AT(EFI_IP4_TRANSMIT_DATA, OptionsLength, 16),
    AT(EFI_IP4_TRANSMIT_DATA, OptionsBuffer, 24),
    AT(EFI_IP4_TRANSMIT_DATA, FragmentCount, 36),
    AT(EFI_IP4_TRANSMIT_DATA, FragmentTable, 40),
    AT(EFI_IP4_OVERRIDE_DATA, Protocol, 8),
    AT(EFI_IP4_OVERRIDE_DATA, DoNotFragment, 11),
    AT(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType, 64),
    AT(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize, 68),
    AT(EFI_IP4_CONFIG2_INTERFACE_INFO, SubnetMask, 108),
    AT(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize, 112),
    // UDP4
    AT(EFI_UDP4_CONFIG_DATA, DoNotFragment, 6),
    AT(EFI_UDP4_CONFIG_DATA, ReceiveTimeout, 8),
    AT(EFI_UDP4_CONFIG_DATA, UseDefaultAddress, 16),
    AT(EFI_UDP4_CONFIG_DATA, StationAddress, 17),
    AT(EFI_UDP4_CONFIG_DATA, SubnetMask, 21),
    AT(EFI_UDP4_CONFIG_DATA, StationPort, 26),
    AT(EFI_UDP4_CONFIG_DATA, RemoteAddress, 28),
    AT(EFI_UDP4_SESSION_DATA, SourcePort, 4),
    AT(EFI_UDP4_SESSION_DATA, DestinationAddress, 6),
    AT(EFI_UDP4_RECEIVE_DATA, FragmentCount, 40),
    AT(EFI_UDP4_TRANSMIT_DATA, DataLength, 16),
    // DHCP4: the packed wire packet and the naturally aligned records around it
    AT(EFI_DHCP4_PACKET, Length, 4),
    AT(EFI_DHCP4_PACKET, Dhcp4.Header, 8),
    AT(EFI_DHCP4_PACKET, Dhcp4.Header.Xid, 12),
    AT(EFI_DHCP4_PACKET, Dhcp4.Header.ClientAddr, 20),
    AT(EFI_DHCP4_PACKET, Dhcp4.Header.GatewayAddr, 32),
    AT(EFI_DHCP4_PACKET, Dhcp4.Header.ClientHwAddr, 36),
    AT(EFI_DHCP4_PACKET, Dhcp4.Header.ServerName, 52),
    AT(EFI_DHCP4_PACKET, Dhcp4.Header.BootFileName, 116),
    AT(EFI_DHCP4_PACKET, Dhcp4.Magik, 244),
    AT(EFI_DHCP4_PACKET, Dhcp4.Option, 248),
    AT(EFI_DHCP4_PACKET_OPTION, Length, 1),
    AT(EFI_DHCP4_PACKET_OPTION, Data, 2),
    AT(EFI_DHCP4_CONFIG_DATA, DiscoverTimeout, 8),
    AT(EFI_DHCP4_CONFIG_DATA, RequestTimeout, 24),
    AT(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback, 40),
    AT(EFI_DHCP4_CONFIG_DATA, OptionList, 64),
    AT(EFI_DHCP4_MODE_DATA, ClientMacAddress, 84),
    AT(EFI_DHCP4_MODE_DATA, ServerAddress, 116),
    AT(EFI_DHCP4_MODE_DATA, SubnetMask, 124),
    AT(EFI_DHCP4_MODE_DATA, LeaseTime, 128),
    AT(EFI_DHCP4_MODE_DATA, ReplyPacket, 136),
    AT(EFI_DHCP4_PROTOCOL, Parse, 64),
    // MTFTP4
    AT(EFI_MTFTP4_CONFIG_DATA, StationIp, 1),
    AT(EFI_MTFTP4_CONFIG_DATA, SubnetMask, 5),
    AT(EFI_MTFTP4_CONFIG_DATA, LocalPort, 10),
    AT(EFI_MTFTP4_CONFIG_DATA, GatewayIp, 12),
    AT(EFI_MTFTP4_CONFIG_DATA, InitialServerPort, 20),
    AT(EFI_MTFTP4_CONFIG_DATA, TryCount, 22),
    AT(EFI_MTFTP4_TOKEN, OptionCount, 40),
    AT(EFI_MTFTP4_TOKEN, Buffer, 64),
    AT(EFI_MTFTP4_TOKEN, CheckPacket, 80),
    AT(EFI_MTFTP4_TOKEN, PacketNeeded, 96),
    AT(EFI_MTFTP4_OVERRIDE_DATA, ServerPort, 8),
    AT(EFI_MTFTP4_ERROR_HEADER, ErrorMessage, 4),
    // Loader-side protocols
    AT(EFI_SHELL_PARAMETERS_PROTOCOL, Argv, 0),
    AT(EFI_SHELL_PARAMETERS_PROTOCOL, Argc, 8),
    AT(EFI_SHELL_PARAMETERS_PROTOCOL, StdIn, 16),
    AT(EFI_SHELL_PARAMETERS_PROTOCOL, StdOut, 24),
    AT(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr, 32),
    AT(EFI_SHELL_PROTOCOL, GetEnv, 8),
    AT(EFI_SHELL_PROTOCOL, GetDevicePathFromFilePath, 64),
    AT(EFI_SHELL_PROTOCOL, GetCurDir, 88),
    AT(EFI_SHELL_PROTOCOL, GetFileInfo, 176),
    AT(EFI_SHELL_PROTOCOL, ReadFile, 216),
    AT(EFI_SHELL_PROTOCOL, GetFileSize, 288),
    AT(EFI_SHELL_PROTOCOL, OpenRootByHandle, 304),
    AT(EFI_SHELL_PROTOCOL, MinorVersion, 324),
    AT(EFI_SHELL_PROTOCOL, GetGuidFromName, 344),
    AT(EFI_SHELL_FILE_INFO, Status, 16),
    AT(EFI_SHELL_FILE_INFO, Info, 48),
    AT(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, 8),
    AT(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, 16),
    AT(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 24),
    AT(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 32),
    AT(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 48),
    AT(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 56),
    AT(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 64),
    AT(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 72),
    AT(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 80),
    AT(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, 84),
    AT(EFI_LOADED_IMAGE_PROTOCOL, Unload, 88),
    AT(EFI_FILE_INFO, FileSize, 8),
    AT(EFI_FILE_INFO, PhysicalSize, 16),
    AT(EFI_FILE_INFO, LastAccessTime, 40),
    AT(EFI_FILE_INFO, FileName, 80),
    AT(EFI_FILE_SYSTEM_INFO, ReadOnly, 8),
    AT(EFI_FILE_SYSTEM_INFO, FreeSpace, 24),
    AT(EFI_FILE_SYSTEM_INFO, BlockSize, 32),
    AT(EFI_FILE_SYSTEM_INFO, VolumeLabel, 36),
    AT(EFI_FILE_PROTOCOL, GetInfo, 64),
    AT(EFI_FILE_PROTOCOL, FlushEx, 112),
    AT(EFI_BLOCK_IO_MEDIA, WriteCaching, 8),
    AT(EFI_BLOCK_IO_MEDIA, IoAlign, 16),
    AT(EFI_BLOCK_IO_MEDIA, LowestAlignedLba, 32),
    AT(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock, 40),
    AT(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity, 44),
    AT(EFI_BLOCK_IO_PROTOCOL, ReadBlocks, 24),
    AT(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection, 24),
    AT(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle, 56),
    AT(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo, 72),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, Stop, 16),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, Mode, 104),
    AT(EFI_USB_IO_PROTOCOL, UsbGetStringDescriptor, 80),
    AT(EFI_USB_DEVICE_DESCRIPTOR, IdProduct, 10),
    AT(EFI_USB_DEVICE_DESCRIPTOR, NumConfigurations, 17),
    AT(EFI_USB_ENDPOINT_DESCRIPTOR, MaxPacketSize, 4),
    AT(EFI_USB_DEVICE_REQUEST, Length, 6),
    // Device path nodes (packed)
    AT(PCI_DEVICE_PATH, Device, 5),
    AT(MEMMAP_DEVICE_PATH, MemoryType, 4),
    AT(MEMMAP_DEVICE_PATH, StartingAddress, 8),
    AT(MEMMAP_DEVICE_PATH, EndingAddress, 16),
    AT(VENDOR_DEVICE_PATH, Guid, 4),
    AT(MAC_ADDR_DEVICE_PATH, IfType, 36),
    AT(IPv4_DEVICE_PATH, LocalIpAddress, 4),
    AT(IPv4_DEVICE_PATH, RemoteIpAddress, 8),
    AT(IPv4_DEVICE_PATH, LocalPort, 12),
    AT(IPv4_DEVICE_PATH, Protocol, 16),
    AT(IPv4_DEVICE_PATH, StaticIpAddress, 18),
    AT(IPv4_DEVICE_PATH, GatewayIpAddress, 19),
    AT(IPv4_DEVICE_PATH, SubnetMask, 23),
    AT(IPv6_DEVICE_PATH, IpAddressOrigin, 42),
    AT(IPv6_DEVICE_PATH, GatewayIpAddress, 44),
    AT(USB_CLASS_DEVICE_PATH, VendorId, 4),
    AT(USB_CLASS_DEVICE_PATH, ProductId, 6),
    AT(USB_CLASS_DEVICE_PATH, DeviceClass, 8),
    AT(USB_CLASS_DEVICE_PATH, DeviceSubClass, 9),
    AT(USB_CLASS_DEVICE_PATH, DeviceProtocol, 10),
    AT(USB_WWID_DEVICE_PATH, VendorId, 6),
    AT(USB_WWID_DEVICE_PATH, ProductId, 8),
    AT(SATA_DEVICE_PATH, Lun, 8),
    AT(UART_DEVICE_PATH, BaudRate, 8),
    AT(UART_DEVICE_PATH, StopBits, 18),
    AT(HARDDRIVE_DEVICE_PATH, PartitionNumber, 4),
    AT(HARDDRIVE_DEVICE_PATH, PartitionStart, 8),
    AT(HARDDRIVE_DEVICE_PATH, PartitionSize, 16),
    AT(HARDDRIVE_DEVICE_PATH, Signature, 24),
    AT(HARDDRIVE_DEVICE_PATH, MBRType, 40),
    AT(HARDDRIVE_DEVICE_PATH, SignatureType, 41),
    AT(CDROM_DEVICE_PATH, PartitionStart, 8),
    AT(FILEPATH_DEVICE_PATH, PathName, 4),
    AT(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName, 4),
    AT(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset, 8),
    AT(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid, 20),
    AT(MEDIA_RAM_DISK_DEVICE_PATH, Instance, 36),
    AT(BBS_BBS_DEVICE_PATH, StatusFlag, 6),
    // PI
    AT(EFI_HOB_HANDOFF_INFO_TABLE, BootMode, 12),
    AT(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop, 16),
    AT(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom, 40),
    AT(EFI_HOB_RESOURCE_DESCRIPTOR, Owner, 8),
    AT(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType, 24),
    AT(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute, 28),
    AT(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart, 32),
    AT(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength, 40),
    AT(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress, 24),
    AT(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType, 40),
    AT(EFI_HOB_MEMORY_ALLOCATION_MODULE, ModuleName, 48),
    AT(EFI_HOB_MEMORY_ALLOCATION_MODULE, EntryPoint, 64),
    AT(EFI_HOB_FIRMWARE_VOLUME2, FvName, 24),
    AT(EFI_HOB_FIRMWARE_VOLUME2, FileName, 40),
    AT(EFI_DXE_SERVICES, AddMemorySpace, 24),
    AT(EFI_DXE_SERVICES, GetMemorySpaceMap, 72),
    AT(EFI_DXE_SERVICES, GetIoSpaceMap, 120),
    AT(EFI_DXE_SERVICES, Dispatch, 128),
    AT(EFI_DXE_SERVICES, Trust, 144),
    AT(EFI_DXE_SERVICES, ProcessFirmwareVolume, 152),
    AT(EFI_DXE_SERVICES, SetMemorySpaceCapabilities, 160),
    AT(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType, 32),
    AT(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle, 40),
    AT(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid, 16),
    AT(EFI_FIRMWARE_VOLUME_HEADER, Attributes, 44),
    AT(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength, 48),
    AT(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset, 52),
    AT(EFI_FIRMWARE_VOLUME_HEADER, Revision, 55),
    AT(EFI_FFS_FILE_HEADER, IntegrityCheck, 16),
    AT(EFI_FFS_FILE_HEADER, Type, 18),
    AT(EFI_FFS_FILE_HEADER, Size, 20),
    AT(EFI_FFS_FILE_HEADER, State, 23),
    AT(EFI_FFS_FILE_HEADER2, ExtendedSize, 24),
    AT(EFI_GUID_DEFINED_SECTION, DataOffset, 20),
    // HII packages and IFR (packed)
    AT(EFI_HII_PACKAGE_LIST_HEADER, PackageLength, 16),
    AT(EFI_HII_STRING_PACKAGE_HDR, HdrSize, 4),
    AT(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset, 8),
    AT(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow, 12),
    AT(EFI_HII_STRING_PACKAGE_HDR, LanguageName, 44),
    AT(EFI_HII_STRING_PACKAGE_HDR, Language, 46),
    AT(EFI_HII_SIBT_STRING_UCS2_BLOCK, StringText, 1),
    AT(EFI_HII_SIBT_SKIP2_BLOCK, SkipCount, 1),
    AT(EFI_IFR_QUESTION_HEADER, QuestionId, 4),
    AT(EFI_IFR_QUESTION_HEADER, VarStoreId, 6),
    AT(EFI_IFR_QUESTION_HEADER, VarStoreInfo.VarOffset, 8),
    AT(EFI_IFR_QUESTION_HEADER, Flags, 10),
    AT(EFI_IFR_FORM_SET, Guid, 2),
    AT(EFI_IFR_FORM_SET, FormSetTitle, 18),
    AT(EFI_IFR_FORM_SET, Flags, 22),
    AT(EFI_IFR_VARSTORE, VarStoreId, 18),
    AT(EFI_IFR_VARSTORE, Size, 20),
    AT(EFI_IFR_VARSTORE, Name, 22),
    AT(EFI_IFR_VARSTORE_EFI, Guid, 4),
    AT(EFI_IFR_VARSTORE_EFI, Attributes, 20),
    AT(EFI_IFR_VARSTORE_EFI, Name, 26),
    AT(EFI_IFR_CHECKBOX, Flags, 13),
    AT(EFI_IFR_STRING, MinSize, 13),
    AT(EFI_IFR_STRING, Flags, 15),
    AT(EFI_IFR_ACTION, QuestionConfig, 13),
    AT(EFI_IFR_NUMERIC, Flags, 13),
    AT(EFI_IFR_NUMERIC, data.u16.MaxValue, 16),
    AT(EFI_IFR_NUMERIC, data.u64.Step, 30),
    AT(EFI_IFR_ONE_OF_OPTION, Type, 5),
    AT(EFI_IFR_ONE_OF_OPTION, Value, 6),
    AT(EFI_IFR_DEFAULT, Type, 4),
    AT(EFI_IFR_DEFAULT, Value, 5),
    AT(EFI_IFR_DEFAULTSTORE, DefaultId, 4),
    AT(EFI_IFR_EQ_ID_VAL, Value, 4),
    AT(EFI_IFR_SUBTITLE, Flags, 6),
    AT(EFI_IFR_REF4, DevicePath, 33),
    AT(EFI_HII_REF, FormSetGuid, 4),
    AT(EFI_HII_REF, DevicePath, 20),
    AT(EFI_IFR_ONE_OF, Flags, 13),
    AT(EFI_IFR_ONE_OF, data, 14),
    AT(EFI_IFR_ORDERED_LIST, MaxContainers, 13),
    AT(EFI_IFR_PASSWORD, MaxSize, 15),
    AT(EFI_IFR_REF3, FormSetId, 17),
    AT(EFI_IFR_VARSTORE_NAME_VALUE, Guid, 4),
    AT(EFI_IFR_EQ_ID_VAL_LIST, ValueList, 6),
    AT(EFI_IFR_WARNING_IF, TimeOut, 4),
    AT(EFI_HII_SIBT_FONT_BLOCK, FontId, 4),
    AT(EFI_HII_SIBT_FONT_BLOCK, FontStyle, 7),
    AT(EFI_HII_SIBT_FONT_BLOCK, FontName, 11),
    AT(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, StringCount, 2),
    AT(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, StringText, 4),
    AT(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset, 18),
    AT(EFI_HII_KEYBOARD_LAYOUT, DescriptorCount, 22),
    // PXE base code mode: nineteen flag and parameter bytes, then the cached packets
    AT(EFI_PXE_BASE_CODE_MODE, MakeCallbacks, 16),
    AT(EFI_PXE_BASE_CODE_MODE, ToS, 18),
    AT(EFI_PXE_BASE_CODE_MODE, StationIp, 20),
    AT(EFI_PXE_BASE_CODE_MODE, SubnetMask, 36),
    AT(EFI_PXE_BASE_CODE_MODE, DhcpDiscover, 52),
    AT(EFI_PXE_BASE_CODE_MODE, DhcpAck, 1524),
    AT(EFI_PXE_BASE_CODE_MODE, ProxyOffer, 2996),
    AT(EFI_PXE_BASE_CODE_MODE, PxeBisReply, 7412),
    AT(EFI_PXE_BASE_CODE_MODE, IpFilter, 8884),
    AT(EFI_PXE_BASE_CODE_MODE, ArpCacheEntries, 9016),
    AT(EFI_PXE_BASE_CODE_MODE, ArpCache, 9020),
    AT(EFI_PXE_BASE_CODE_MODE, RouteTableEntries, 9404),
    AT(EFI_PXE_BASE_CODE_MODE, RouteTable, 9408),
    AT(EFI_PXE_BASE_CODE_MODE, IcmpError, 9792),
    AT(EFI_PXE_BASE_CODE_MODE, TftpError, 10296),
    AT(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpIdent, 4),
    AT(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpFlags, 10),
    AT(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpGiAddr, 24),
    AT(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpHwAddr, 28),
    AT(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpSrvName, 44),
    AT(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpBootFile, 108),
    AT(EFI_PXE_BASE_CODE_DHCPV4_PACKET, DhcpMagik, 236),
    AT(EFI_PXE_BASE_CODE_DHCPV4_PACKET, DhcpOptions, 240),
    AT(EFI_PXE_BASE_CODE_ICMP_ERROR, Data, 8),
    AT(EFI_PXE_BASE_CODE_IP_FILTER, IpList, 4),
    AT(EFI_PXE_BASE_CODE_MTFTP_INFO, SPort, 18),
    AT(EFI_PXE_BASE_CODE_MTFTP_INFO, TransmitTimeout, 22),
    AT(EFI_PXE_BASE_CODE_SRVLIST, IpAddr, 4),
    AT(EFI_PXE_BASE_CODE_DISCOVER_INFO, ServerMCastIp, 4),
    AT(EFI_PXE_BASE_CODE_DISCOVER_INFO, IpCnt, 20),
    AT(EFI_PXE_BASE_CODE_DISCOVER_INFO, SrvList, 24),
    // Network records not covered above
    AT(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, CompletionEvent, 8),
    AT(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemotePort, 20),
    AT(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPointCount, 28),
    AT(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPoints, 32),
    AT(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, TimeoutValue, 40),
    AT(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, Packet, 48),
    AT(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseList, 64),
    AT(EFI_DHCP4_LISTEN_POINT, ListenPort, 8),
    AT(EFI_MTFTP4_MODE_DATA, SupportedOptionCount, 26),
    AT(EFI_MTFTP4_MODE_DATA, SupportedOptoins, 32),
    AT(EFI_MTFTP4_MODE_DATA, UnsupportedOptoins, 48),
    AT(EFI_MTFTP4_TOKEN, OverrideData, 16),
    AT(EFI_MTFTP4_TOKEN, ModeStr, 32),
    AT(EFI_MTFTP4_TOKEN, BufferSize, 56),
    AT(EFI_MTFTP4_TOKEN, Context, 72),
    AT(EFI_MTFTP4_TOKEN, TimeoutCallback, 88),
    AT(EFI_MTFTP4_DATA8_HEADER, Data, 10),
    AT(EFI_IP4_ADDRESS_PAIR, SubnetMask, 12),
    AT(EFI_UDP4_SERVICE_POINT, LocalPort, 12),
    AT(EFI_UDP4_SERVICE_POINT, RemotePort, 18),
    AT(EFI_FILE_IO_TOKEN, BufferSize, 16),
    AT(EFI_FV_WRITE_FILE_DATA, FileAttributes, 12),
    AT(EFI_FV_WRITE_FILE_DATA, BufferSize, 24),
    // Member tables: a caller reaches each member by its slot, so a swap of two members of the
    // same type is a call into the wrong function.
    AT(EFI_BOOT_SERVICES, RaiseTPL, 24),
    AT(EFI_BOOT_SERVICES, GetMemoryMap, 56),
    AT(EFI_BOOT_SERVICES, CreateEvent, 80),
    AT(EFI_BOOT_SERVICES, CheckEvent, 120),
    AT(EFI_BOOT_SERVICES, HandleProtocol, 152),
    AT(EFI_BOOT_SERVICES, RegisterProtocolNotify, 168),
    AT(EFI_BOOT_SERVICES, LocateDevicePath, 184),
    AT(EFI_BOOT_SERVICES, LoadImage, 200),
    AT(EFI_BOOT_SERVICES, ExitBootServices, 232),
    AT(EFI_BOOT_SERVICES, Stall, 248),
    AT(EFI_BOOT_SERVICES, ConnectController, 264),
    AT(EFI_BOOT_SERVICES, OpenProtocol, 280),
    AT(EFI_BOOT_SERVICES, ProtocolsPerHandle, 304),
    AT(EFI_BOOT_SERVICES, LocateProtocol, 320),
    AT(EFI_BOOT_SERVICES, CalculateCrc32, 344),
    AT(EFI_BOOT_SERVICES, CreateEventEx, 368),
    AT(EFI_RUNTIME_SERVICES, GetTime, 24),
    AT(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 56),
    AT(EFI_RUNTIME_SERVICES, GetVariable, 72),
    AT(EFI_RUNTIME_SERVICES, SetVariable, 88),
    AT(EFI_RUNTIME_SERVICES, ResetSystem, 104),
    AT(EFI_RUNTIME_SERVICES, QueryVariableInfo, 128),
    AT(EFI_SYSTEM_TABLE, FirmwareRevision, 32),
    AT(EFI_SYSTEM_TABLE, ConOut, 64),
    AT(EFI_SYSTEM_TABLE, StdErr, 80),
    AT(EFI_SYSTEM_TABLE, BootServices, 96),
    AT(EFI_SYSTEM_TABLE, ConfigurationTable, 112),
    AT(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, 16),
    AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 8),
    AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute, 40),
    AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode, 72),
    AT(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 8),
    AT(EFI_MEMORY_DESCRIPTOR, Attribute, 32),
    AT(EFI_TIME, Nanosecond, 8),
    AT(EFI_TIME, TimeZone, 12),
    AT(EFI_TIME, Daylight, 14),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, Initialize, 24),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, ReceiveFilters, 48),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, Statistics, 64),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, MCastIpToMac, 72),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, GetStatus, 88),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, Transmit, 96),
    AT(EFI_SIMPLE_NETWORK_PROTOCOL, WaitForPacket, 112),
    AT(EFI_MANAGED_NETWORK_PROTOCOL, McastIpToMac, 16),
    AT(EFI_MANAGED_NETWORK_PROTOCOL, Transmit, 32),
    AT(EFI_ARP_PROTOCOL, Find, 16),
    AT(EFI_ARP_PROTOCOL, Request, 40),
    AT(EFI_IP4_PROTOCOL, Groups, 16),
    AT(EFI_IP4_PROTOCOL, Transmit, 32),
    AT(EFI_IP4_PROTOCOL, Cancel, 48),
    AT(EFI_IP4_PROTOCOL, Poll, 56),
    AT(EFI_IP4_CONFIG2_PROTOCOL, GetData, 8),
    AT(EFI_IP4_CONFIG2_PROTOCOL, RegisterDataNotify, 16),
    AT(EFI_IP4_CONFIG2_PROTOCOL, UnregisterDataNotify, 24),
    AT(EFI_UDP4_PROTOCOL, Routes, 24),
    AT(EFI_UDP4_PROTOCOL, Receive, 40),
    AT(EFI_UDP4_PROTOCOL, Poll, 56),
    AT(EFI_DHCP4_PROTOCOL, Start, 16),
    AT(EFI_DHCP4_PROTOCOL, RenewRebind, 24),
    AT(EFI_DHCP4_PROTOCOL, Release, 32),
    AT(EFI_DHCP4_PROTOCOL, Build, 48),
    AT(EFI_DHCP4_PROTOCOL, TransmitReceive, 56),
    AT(EFI_MTFTP4_PROTOCOL, GetInfo, 16),
    AT(EFI_MTFTP4_PROTOCOL, ParseOptions, 24),
    AT(EFI_MTFTP4_PROTOCOL, ReadFile, 32),
    AT(EFI_MTFTP4_PROTOCOL, ReadDirectory, 48),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, Dhcp, 24),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, Mtftp, 40),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, UdpWrite, 48),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, UdpRead, 56),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, SetIpFilter, 64),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, SetStationIp, 88),
    AT(EFI_PXE_BASE_CODE_PROTOCOL, SetPackets, 96),
    AT(EFI_IPSEC2_PROTOCOL, Process, 8),
    AT(EFI_IPSEC2_PROTOCOL, DisabledFlag, 24),
    AT(EFI_DPC_PROTOCOL, DispatchDpc, 8),
    AT(EFI_DRIVER_BINDING_PROTOCOL, Version, 24),
    AT(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle, 40),
    AT(EFI_COMPONENT_NAME2_PROTOCOL, GetControllerName, 8),
    AT(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages, 16),
    AT(EFI_UNICODE_COLLATION_PROTOCOL, MetaiMatch, 8),
    AT(EFI_UNICODE_COLLATION_PROTOCOL, StrUpr, 24),
    AT(EFI_UNICODE_COLLATION_PROTOCOL, FatToStr, 32),
    AT(EFI_UNICODE_COLLATION_PROTOCOL, SupportedLanguages, 48),
    AT(EFI_LOAD_FILE_PROTOCOL, LoadFile, 0),
    AT(EFI_BLOCK_IO_PROTOCOL, Media, 8),
    AT(EFI_BLOCK_IO_PROTOCOL, WriteBlocks, 32),
    AT(EFI_BLOCK_IO_PROTOCOL, FlushBlocks, 40),
    AT(EFI_DISK_IO_PROTOCOL, ReadDisk, 8),
    AT(EFI_DISK_IO_PROTOCOL, WriteDisk, 16),
    AT(EFI_USB_IO_PROTOCOL, UsbBulkTransfer, 8),
    AT(EFI_USB_IO_PROTOCOL, UsbSyncInterruptTransfer, 24),
    AT(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor, 48),
    AT(EFI_USB_IO_PROTOCOL, UsbGetEndpointDescriptor, 72),
    AT(EFI_USB_IO_PROTOCOL, UsbGetSupportedLanguages, 88),
    AT(EFI_USB_IO_PROTOCOL, UsbPortReset, 96),
    AT(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, 8),
    AT(EFI_FILE_PROTOCOL, Open, 8),
    AT(EFI_FILE_PROTOCOL, Delete, 24),
    AT(EFI_FILE_PROTOCOL, Write, 40),
    AT(EFI_FILE_PROTOCOL, SetPosition, 56),
    AT(EFI_FILE_PROTOCOL, SetInfo, 72),
    AT(EFI_FILE_PROTOCOL, Flush, 80),
    AT(EFI_FILE_PROTOCOL, OpenEx, 88),
    AT(EFI_FILE_PROTOCOL, WriteEx, 104),
    AT(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile, 16),
    AT(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile, 40),
    AT(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize, 48),
    AT(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo, 64),
    AT(EFI_SHELL_PROTOCOL, SetAlias, 32),
    AT(EFI_SHELL_PROTOCOL, GetMapFromDevicePath, 56),
    AT(EFI_SHELL_PROTOCOL, OpenFileList, 104),
    AT(EFI_SHELL_PROTOCOL, GetDeviceName, 168),
    AT(EFI_SHELL_PROTOCOL, OpenFileByName, 192),
    AT(EFI_SHELL_PROTOCOL, DeleteFileByName, 240),
    AT(EFI_SHELL_PROTOCOL, FindFiles, 272),
    AT(EFI_SHELL_PROTOCOL, ExecutionBreak, 312),
    AT(EFI_SHELL_PROTOCOL, GetEnvEx, 352),
    AT(EFI_HII_DATABASE_PROTOCOL, UpdatePackageList, 16),
    AT(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists, 32),
    AT(EFI_HII_DATABASE_PROTOCOL, UnregisterPackageNotify, 48),
    AT(EFI_HII_DATABASE_PROTOCOL, GetKeyboardLayout, 64),
    AT(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle, 80),
    AT(EFI_HII_STRING_PROTOCOL, GetString, 8),
    AT(EFI_HII_STRING_PROTOCOL, SetString, 16),
    AT(EFI_HII_STRING_PROTOCOL, GetSecondaryLanguages, 32),
    AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, ExportConfig, 8),
    AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, RouteConfig, 16),
    AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig, 24),
    AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock, 32),
    AT(EFI_HII_CONFIG_ROUTING_PROTOCOL, GetAltConfig, 40),
    AT(EFI_HII_CONFIG_ACCESS_PROTOCOL, RouteConfig, 8),
    AT(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback, 16),
    AT(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback, 8),
    AT(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText, 8),
    AT(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath, 8),
    AT(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, DuplicateDevicePath, 8),
    AT(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, AppendDevicePath, 16),
    AT(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, AppendDeviceNode, 24),
    AT(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, GetNextDevicePathInstance, 40),
    AT(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, CreateDeviceNode, 56),
    AT(EFI_DXE_SERVICES, AllocateMemorySpace, 32),
    AT(EFI_DXE_SERVICES, GetMemorySpaceDescriptor, 56),
    AT(EFI_DXE_SERVICES, Schedule, 136),
};

// Compares the rows of kFieldOffsets. The numbers assume 8-byte pointers: the shell parameters put
// Argv at 0, Argc at 8 and StdIn at 16, and EFI_BOOT_SERVICES puts RaiseTPL at 24 and GetMemoryMap
// four slots later, at 24 + 4 * 8 = 56. A build for a 32-bit target would fail on many rows
// without a declaration being wrong. Rows may be added in whatever order, since no row depends on
// another.
TEST(UefiLayout, FieldOffsets) {
  for (const FieldOffset &Entry : kFieldOffsets) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch. One missing or extra field
    // shifts the members behind it, so the whole run of failures helps to find the first member
    // that moved.
    EXPECT_EQ(Entry.Actual, Entry.Expected) << Entry.Field;
  }
}

// One row of kRecordSizes, the counterpart of FieldOffset for whole records. Offsets alone do not
// show padding after the last member, which is what a size adds to the check.
struct RecordSize {
  // Type name as text, used in the failure message.
  const char *Record;
  // sizeof as compiled, including trailing padding.
  size_t Actual;
  // Literal byte count, kept apart from the declaration for the same reason as
  // FieldOffset::Expected.
  size_t Expected;
};

// Makes one size row: SIZE(EFI_IP4_HEADER, 20) becomes {"EFI_IP4_HEADER", sizeof(EFI_IP4_HEADER),
// 20}.
#define SIZE(Type, Expected) \
  { #Type, sizeof(Type), Expected }

// Sizes that travel: wire headers, packed device path nodes and IFR opcodes whose size is their
// Length, and arrays of records that the other side indexes.
const RecordSize kRecordSizes[] = {
    SIZE(EFI_IP4_HEADER, 20),
    SIZE(EFI_IP4_FRAGMENT_DATA, 16),
    SIZE(EFI_MANAGED_NETWORK_FRAGMENT_DATA, 16),
    SIZE(EFI_UDP4_FRAGMENT_DATA, 16),
    SIZE(EFI_IPSEC_FRAGMENT_DATA, 16),
    SIZE(EFI_IP4_ROUTE_TABLE, 12),
    SIZE(EFI_IP4_CONFIG2_MANUAL_ADDRESS, 8),
    SIZE(EFI_DHCP4_HEADER, 236),
    SIZE(EFI_MTFTP4_OPTION, 16),
    SIZE(EFI_NETWORK_STATISTICS, 208),
    SIZE(EFI_SIMPLE_NETWORK_MODE, 656),
    SIZE(EFI_MANAGED_NETWORK_CONFIG_DATA, 20),
    SIZE(EFI_IP4_CONFIG_DATA, 28),
    SIZE(EFI_SHELL_PARAMETERS_PROTOCOL, 40),
    SIZE(EFI_SHELL_PROTOCOL, 360),
    SIZE(EFI_LOADED_IMAGE_PROTOCOL, 96),
    SIZE(EFI_DRIVER_BINDING_PROTOCOL, 48),
    SIZE(MAC_ADDR_DEVICE_PATH, 37),
    SIZE(IPv4_DEVICE_PATH, 27),
    SIZE(IPv6_DEVICE_PATH, 60),
    SIZE(VENDOR_DEVICE_PATH, 20),
    SIZE(MEMMAP_DEVICE_PATH, 24),
    SIZE(USB_CLASS_DEVICE_PATH, 11),
    SIZE(USB_WWID_DEVICE_PATH, 10),
    SIZE(HARDDRIVE_DEVICE_PATH, 42),
    SIZE(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, 20),
    SIZE(VLAN_DEVICE_PATH, 6),
    SIZE(SATA_DEVICE_PATH, 10),
    SIZE(URI_DEVICE_PATH, 4),
    SIZE(EFI_HOB_GENERIC_HEADER, 8),
    SIZE(EFI_HOB_RESOURCE_DESCRIPTOR, 48),
    SIZE(EFI_HOB_GUID_TYPE, 24),
    SIZE(EFI_HOB_HANDOFF_INFO_TABLE, 56),
    SIZE(EFI_FFS_FILE_HEADER, 24),
    SIZE(EFI_COMMON_SECTION_HEADER, 4),
    SIZE(EFI_HII_PACKAGE_HEADER, 4),
    SIZE(EFI_HII_PACKAGE_LIST_HEADER, 20),
    SIZE(EFI_IFR_OP_HEADER, 2),
    SIZE(EFI_IFR_QUESTION_HEADER, 11),
    SIZE(EFI_IFR_FORM_SET, 23),
    SIZE(EFI_IFR_FORM, 6),
    SIZE(EFI_IFR_CHECKBOX, 14),
    SIZE(EFI_IFR_STRING, 16),
    SIZE(EFI_IFR_ACTION, 15),
    SIZE(EFI_IFR_SUBTITLE, 7),
    SIZE(EFI_IFR_TEXT, 8),
    SIZE(EFI_IFR_GUID, 18),
    SIZE(EFI_IFR_DEFAULTSTORE, 6),
    SIZE(EFI_IFR_EQ_ID_VAL, 6),
    SIZE(EFI_IFR_END, 2),
    SIZE(EFI_IFR_REFRESH, 3),
    SIZE(EFI_IFR_TYPE_VALUE, 22),
    SIZE(EFI_USB_DEVICE_DESCRIPTOR, 18),
    SIZE(EFI_USB_DEVICE_REQUEST, 8),
    SIZE(EFI_BLOCK_IO_MEDIA, 48),
    SIZE(EFI_BOOT_SERVICES, 376),
    SIZE(EFI_RUNTIME_SERVICES, 136),
    SIZE(EFI_SYSTEM_TABLE, 120),
    SIZE(EFI_MEMORY_DESCRIPTOR, 40),
    SIZE(EFI_TIME, 16),
    SIZE(EFI_PXE_BASE_CODE_MODE, 10424),
    SIZE(EFI_PXE_BASE_CODE_PACKET, 1472),
    SIZE(EFI_PXE_BASE_CODE_DHCPV4_PACKET, 296),
    SIZE(EFI_PXE_BASE_CODE_DHCPV6_PACKET, 1028),
    SIZE(EFI_PXE_BASE_CODE_ICMP_ERROR, 504),
    SIZE(EFI_PXE_BASE_CODE_TFTP_ERROR, 128),
    SIZE(EFI_PXE_BASE_CODE_ARP_ENTRY, 48),
    SIZE(EFI_PXE_BASE_CODE_ROUTE_ENTRY, 48),
    SIZE(EFI_PXE_BASE_CODE_PROTOCOL, 112),
    SIZE(EFI_MTFTP4_CONFIG_DATA, 26),
    SIZE(EFI_MTFTP4_MODE_DATA, 56),
    SIZE(EFI_MTFTP4_TOKEN, 104),
    SIZE(EFI_MTFTP4_OVERRIDE_DATA, 14),
    SIZE(EFI_DHCP4_CONFIG_DATA, 72),
    SIZE(EFI_DHCP4_MODE_DATA, 144),
    SIZE(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, 72),
    SIZE(EFI_UDP4_CONFIG_DATA, 36),
    SIZE(EFI_IP4_MODE_DATA, 88),
    SIZE(EFI_IP4_CONFIG2_INTERFACE_INFO, 128),
    SIZE(EFI_FILE_PROTOCOL, 120),
    SIZE(EFI_FILE_IO_TOKEN, 32),
    SIZE(EFI_USB_IO_PROTOCOL, 104),
    SIZE(EFI_USB_CONFIG_DESCRIPTOR, 9),
    SIZE(EFI_USB_INTERFACE_DESCRIPTOR, 9),
    SIZE(EFI_USB_ENDPOINT_DESCRIPTOR, 7),
    SIZE(EFI_FIRMWARE_VOLUME2_PROTOCOL, 80),
    SIZE(EFI_HII_DATABASE_PROTOCOL, 88),
    SIZE(EFI_HII_KEYBOARD_LAYOUT, 23),
    SIZE(EFI_HII_STRING_PACKAGE_HDR, 47),
    SIZE(EFI_IFR_ONE_OF_OPTION, 28),
    SIZE(EFI_IFR_PASSWORD, 17),
    SIZE(EFI_IFR_ORDERED_LIST, 15),
    SIZE(EFI_IFR_DATE, 14),
    SIZE(EFI_IFR_REF, 15),
    SIZE(EFI_IFR_REF2, 17),
    SIZE(EFI_IFR_REF3, 33),
    SIZE(EFI_IFR_REF4, 35),
    SIZE(EFI_IFR_VARSTORE_NAME_VALUE, 20),
    SIZE(EFI_IFR_DEFAULT_2, 5),
    SIZE(EFI_IFR_RESET_BUTTON, 8),
    SIZE(EFI_IFR_ACTION_1, 13),
    SIZE(EFI_IFR_WARNING_IF, 5),
    SIZE(EFI_IFR_REFRESH_ID, 18),
    SIZE(EFI_IFR_UINT64, 10),
    SIZE(EFI_DXE_SERVICES, 168),
    SIZE(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, 56),
    SIZE(EFI_HOB_FIRMWARE_VOLUME3, 64),
    SIZE(EFI_FIRMWARE_VOLUME_HEADER, 64),
    SIZE(EFI_FFS_FILE_HEADER2, 32),
    SIZE(EFI_COMMON_SECTION_HEADER2, 8),
    SIZE(EFI_GUID_DEFINED_SECTION, 24),
    SIZE(MEDIA_RAM_DISK_DEVICE_PATH, 38),
    SIZE(UART_DEVICE_PATH, 19),
    SIZE(ISCSI_DEVICE_PATH, 18),
    SIZE(NVME_NAMESPACE_DEVICE_PATH, 16),
    SIZE(INFINIBAND_DEVICE_PATH, 48),
    SIZE(CDROM_DEVICE_PATH, 24),
    SIZE(ACPI_HID_DEVICE_PATH, 12),
    SIZE(ACPI_EXTENDED_HID_DEVICE_PATH, 16),
    SIZE(FIBRECHANNEL_DEVICE_PATH, 24),
    SIZE(BMC_DEVICE_PATH, 13),
};

// Compares the rows of kRecordSizes, which back up the offset table. A packed record shows lost
// packing here: HARDDRIVE_DEVICE_PATH has its last listed byte at offset 41 and must be 42 bytes
// long, while natural alignment would round it up. Sizes also explain offsets elsewhere: with 1472
// bytes for EFI_PXE_BASE_CODE_PACKET, DhcpDiscover at 52 puts DhcpAck at 52 + 1472 = 1524 and
// ProxyOffer at 2996.
TEST(UefiLayout, RecordSizes) {
  for (const RecordSize &Entry : kRecordSizes) {
    // A size mismatch is reported with the record name and the loop continues, so one run lists
    // the other records that changed too.
    EXPECT_EQ(Entry.Actual, Entry.Expected) << Entry.Record;
  }
}

// The form package of the IPv4 configuration form is 312 bytes; its VARSTORE opcode names the
// 22-character store, so the opcode is 45 bytes long and the form set with one class GUID 39.
TEST(UefiLayout, VariableLengthOpcodesAddUp) {
  // Declared as an array and not as a pointer, so that sizeof gives the 22 characters plus the
  // terminating null, 23 bytes. With a pointer, sizeof would give the pointer's size and the sum
  // below would be wrong.
  const char StoreName[] = "IP4_CONFIG2_IFR_NVDATA";
  // The fixed part ends where Name starts, at offset 22, and the name with its null adds 23: 22 +
  // 23 = 45. offsetof is used instead of sizeof so that whatever the declaration reserves for Name
  // is not counted twice.
  EXPECT_EQ(offsetof(EFI_IFR_VARSTORE, Name) + sizeof(StoreName), 45u);
  // 23 bytes of form set plus one 16-byte class GUID give 39, the same length that
  // IfrOpHeaderPutsScopeInTheTopBit stores in a form set header. A form set with two class GUIDs
  // would need 55.
  EXPECT_EQ(sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID), 39u);
  // The string package header with the language "en-US" is 52 bytes.
  EXPECT_EQ(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof("en-US"), 52u);
  // A file path node for "\a" (two characters and the null) is 4 + 6 bytes.
  EXPECT_EQ(SIZE_OF_FILEPATH_DEVICE_PATH + sizeof(u"\\a"), 10u);
  // A numeric opcode carries min, max and step of its own size only.
  EXPECT_EQ(offsetof(EFI_IFR_NUMERIC, data) + 3 * sizeof(UINT8), 17u);
  // The widest case: three 8-byte numbers after the 14 fixed bytes, 14 + 24 = 38. Together with
  // the one-byte case above it shows that data starts at 14 whatever the width, so an opcode's
  // length follows from its number size and not from sizeof(EFI_IFR_NUMERIC).
  EXPECT_EQ(offsetof(EFI_IFR_NUMERIC, data) + 3 * sizeof(UINT64), 38u);
}

// ---- Enumerations ----

struct EnumWidth {
  // Enumeration name as the FIXED32 row spells it, for the failure message.
  const char *Enum;
  // Result of the FixedUint32Enum concept, worked out at compile time and stored so that a failure
  // shows up as a named test result instead of a build error.
  bool FixedUint32;
};

// An enumeration without a fixed underlying type still reports one (the compiler picks it), so
// the check is that a 32-bit value list-initialises the enumeration, which only a fixed type
// allows.
template <typename Enum>
concept FixedUint32Enum = std::is_same_v<std::underlying_type_t<Enum>, UINT32> &&
    requires(UINT32 Value) {
  // C++17 allows list-initialisation of an enumeration from an integer when its underlying type is
  // fixed and the conversion does not narrow. For an enumeration without a fixed type this
  // expression is ill-formed, which makes the concept false instead of breaking the build. The
  // is_same_v half is needed as well: an enumeration fixed to a wider unsigned type would accept
  // the value too, yet occupy the wrong number of bytes in a record.
  Enum{Value};
};

// Turns a type into a table row, since an array can hold values but not types. The enumeration has
// to be given explicitly because no function argument mentions it; FIXED32 supplies both the type
// and its spelling.
template <typename Enum>
constexpr EnumWidth Width(const char *Name) {
  // Naming the concept with its argument yields a bool, so an enumeration that fails the check
  // still gives a valid row, with false in it.
  return {Name, FixedUint32Enum<Enum>};
}

// Passes one name as template argument and as text, so the two cannot drift apart.
// FIXED32(EFI_RESET_TYPE) becomes Width<EFI_RESET_TYPE>("EFI_RESET_TYPE").
#define FIXED32(Enum) Width<Enum>(#Enum)

// Every enumeration an interface takes or a record carries holds whatever 32-bit value the
// other side put there; only a fixed underlying type makes reading an out-of-range value (to
// refuse it) defined behaviour rather than something the optimiser may assume away.
const EnumWidth kInterfaceEnums[] = {
    FIXED32(EFI_TIMER_DELAY),          FIXED32(EFI_ALLOCATE_TYPE),
    FIXED32(EFI_MEMORY_TYPE),          FIXED32(EFI_INTERFACE_TYPE),
    FIXED32(EFI_LOCATE_SEARCH_TYPE),   FIXED32(EFI_RESET_TYPE),
    FIXED32(EFI_SIMPLE_NETWORK_STATE), FIXED32(EFI_IP4_CONFIG2_DATA_TYPE),
    FIXED32(EFI_IP4_CONFIG2_POLICY),   FIXED32(EFI_DHCP4_STATE),
    FIXED32(EFI_DHCP4_EVENT),          FIXED32(EFI_PXE_BASE_CODE_TFTP_OPCODE),
    FIXED32(EFI_USB_DATA_DIRECTION),   FIXED32(EFI_IPSEC_TRAFFIC_DIR),
    FIXED32(EFI_GCD_MEMORY_TYPE),      FIXED32(EFI_GCD_IO_TYPE),
    FIXED32(EFI_GCD_ALLOCATE_TYPE),
};

// Reports the rows that the concept marked false. The concept has done the work by the time this
// runs. The test reaches just what kInterfaceEnums lists, so an enumeration added to an interface
// needs a row there to be covered.
TEST(UefiLayout, InterfaceEnumerationsHaveAFixed32BitType) {
  for (const EnumWidth &Entry : kInterfaceEnums) {
    EXPECT_TRUE(Entry.FixedUint32) << Entry.Enum;
  }
}

// ---- Bit fields: the compiler's allocation must match the wire ----

TEST(UefiLayout, Ip4HeaderNibblesFollowTheWire) {
  // 45 00 00 54 ...: version 4, header length 5 words.
  const UINT8 Wire[20] = {0x45, 0x10, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01,
                          0xab, 0xcd, 10,   0,    0,    1,    10,   0,    0,    2};
  // Left uninitialised because the copy below fills it entirely. That depends on the record being
  // exactly 20 bytes, as kRecordSizes demands; a longer one would make the copy read beyond Wire.
  EFI_IP4_HEADER Header;
  // Copying the bytes, instead of casting Wire to a header pointer, avoids alignment and aliasing
  // trouble and reads the fields just as they would arrive in a received packet.
  std::memcpy(&Header, Wire, sizeof Header);
  // The first wire byte is 0x45, with the version in the high four bits and the header length in
  // the low four. Bit-field order is up to the compiler; on the usual little-endian ABIs the first
  // declared field gets the low bits, so swapping the two declarations would give 5 here and 4
  // below.
  EXPECT_EQ(Header.Version, 4);
  EXPECT_EQ(Header.HeaderLength, 5);
  // Byte 1 is deliberately nonzero, so a header whose nibbles spilled over into a second byte
  // would not pass by reading zero.
  EXPECT_EQ(Header.TypeOfService, 0x10);
  EXPECT_EQ(Header.Protocol, 1);
  EXPECT_EQ(Header.SourceAddress.Addr[3], 1);
  EXPECT_EQ(Header.DestinationAddress.Addr[3], 2);

  // And the other way: writing the fields gives the same first byte.
  EFI_IP4_HEADER Built;
  // Clears the record before the bit-field writes. Assigning a bit-field keeps the neighbouring
  // bits of its storage unit, so without this the first byte could be built on indeterminate
  // contents.
  std::memset(&Built, 0, sizeof Built);
  Built.Version = 4;
  // The length counts 32-bit words, so 15 stands for 15 * 4 = 60 bytes and sets all four bits of
  // the field. If it overlapped the version, the 4 written before would be damaged.
  Built.HeaderLength = 15;  // the largest header: 60 bytes
  UINT8 First;
  std::memcpy(&First, &Built, 1);
  // Version 4 in the high nibble and 15 in the low one: (4 << 4) | 15 = 0x4f. Using different
  // values from the read direction above keeps the two halves of the test independent.
  EXPECT_EQ(First, 0x4f);
}

// Checks the split of the 4-byte package header into a 24-bit length and an 8-bit type, first by
// writing the fields and looking at the bytes, then by loading bytes and reading the fields. Both
// directions matter, because package lists are built as well as parsed.
TEST(UefiLayout, HiiPackageHeaderPutsTypeInTheTopByte) {
  EFI_HII_PACKAGE_HEADER Header;
  std::memset(&Header, 0, sizeof Header);
  // 994 is 0x3e2, which needs more than one byte. It therefore shows the byte order of the length
  // as well as its position.
  Header.Length = 994;
  Header.Type = EFI_HII_PACKAGE_STRINGS;
  UINT8 Bytes[4];
  std::memcpy(Bytes, &Header, sizeof Bytes);
  // 0x0003e2 stored lowest byte first gives e2 03 00, and the type takes the fourth byte. If Type
  // were declared before Length, the type would come first instead.
  const UINT8 Expected[4] = {0xe2, 0x03, 0x00, EFI_HII_PACKAGE_STRINGS};
  EXPECT_EQ(0, std::memcmp(Bytes, Expected, sizeof Bytes));

  // The end package: length 4, type 0xDF.
  const UINT8 End[4] = {0x04, 0x00, 0x00, 0xdf};
  // Reuses Header. The copy replaces all four bytes, so nothing of the strings package written
  // above remains.
  std::memcpy(&Header, End, sizeof Header);
  // A length of 4 is the header by itself: the length counts the header, and an end package has no
  // body. Code that steps from package to package relies on this, since a count without the header
  // would advance by zero here.
  EXPECT_EQ(Header.Length, 4u);
  EXPECT_EQ(Header.Type, static_cast<UINT32>(EFI_HII_PACKAGE_END));
}

// Checks the two-byte header in front of an IFR opcode, whose second byte shares a 7-bit length
// with a 1-bit scope flag. Seven bits limit an opcode to 127 bytes including the header. The test
// writes a header with the scope set, then reads one with it clear.
TEST(UefiLayout, IfrOpHeaderPutsScopeInTheTopBit) {
  EFI_IFR_OP_HEADER Header;
  std::memset(&Header, 0, sizeof Header);
  Header.OpCode = EFI_IFR_FORM_SET_OP;
  // A real form set length, 39 = 0x27, which leaves the top bit of the byte clear. The scope bit
  // set next can then be told apart from the length.
  Header.Length = 39;
  Header.Scope = 1;
  UINT8 Bytes[2];
  std::memcpy(Bytes, &Header, sizeof Bytes);
  // The opcode fills the first byte alone; 0x0e is the form set opcode.
  EXPECT_EQ(Bytes[0], 0x0e);
  // Scope adds 0x80 to the length: 0x80 | 0x27 = 0xa7. A parser that took this byte as a plain
  // length would see 167 instead of 39 and lose its place in the form package.
  EXPECT_EQ(Bytes[1], 0x80 | 39);

  const UINT8 End[2] = {EFI_IFR_END_OP, 0x02};
  std::memcpy(&Header, End, sizeof Header);
  // The end opcode is a bare header, so its length is 2. With the scope bit clear, the byte reads
  // the same with or without masking.
  EXPECT_EQ(Header.Length, 2);
  EXPECT_EQ(Header.Scope, 0);
}

// ---- GUIDs ----

std::string GuidText(const EFI_GUID &Guid) {
  // The text is 32 hexadecimal digits and 4 hyphens, 36 characters, plus the null: 37 bytes, which
  // fits in 40.
  char Text[40];
  // Data1 to Data3 are printed as numbers and Data4 byte by byte, which is how GUIDs are written
  // in text, whatever the byte order in memory. The conversions give lower-case digits with
  // leading zeros, so strings compared with the result must be lower case and fully padded, as in
  // "05ad34ba-6f02-4214-952e-4da0398e2bb9".
  std::snprintf(Text, sizeof Text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  // The return type makes a std::string copy of the local buffer, so the caller does not hold a
  // pointer into this frame.
  return Text;
}

// A GUID with a label, shared by two tables that use the label differently. In kAllGuids it is the
// macro's name; in kPublishedGuids it is the expected text of the GUID itself.
struct NamedGuid {
  // Macro name or expected text, depending on the table. The header scan matches it against names
  // found in the headers, while the published-text test compares it with GuidText.
  const char *Name;
  // Value the macro expands to, stored as a real EFI_GUID so that the tests look at the
  // initialised record and not at the source spelling.
  EFI_GUID Guid;
};

// Uses the argument twice: #Macro keeps the name unexpanded, and the second use expands to the
// GUID initialiser. The name has to survive like this because EveryDeclaredGuidIsListedAndUnique
// looks up names found in the headers among these labels.
#define NAMED(Macro) \
  { #Macro, Macro }

// Every GUID macro declared under uefi/ (aliases listed once).
const NamedGuid kAllGuids[] = {
    NAMED(EFI_GLOBAL_VARIABLE_GUID),
    NAMED(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID),
    NAMED(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID),
    NAMED(EFI_HOB_LIST_GUID),
    NAMED(DXE_SERVICES_TABLE_GUID),
    NAMED(EFI_FIRMWARE_FILE_SYSTEM2_GUID),
    NAMED(EFI_FIRMWARE_FILE_SYSTEM3_GUID),
    NAMED(EFI_LOADED_IMAGE_PROTOCOL_GUID),
    NAMED(EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID),
    NAMED(EFI_DEVICE_PATH_PROTOCOL_GUID),
    NAMED(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID),
    NAMED(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID),
    NAMED(EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID),
    NAMED(EFI_DRIVER_BINDING_PROTOCOL_GUID),
    NAMED(EFI_COMPONENT_NAME_PROTOCOL_GUID),
    NAMED(EFI_COMPONENT_NAME2_PROTOCOL_GUID),
    NAMED(EFI_DPC_PROTOCOL_GUID),
    NAMED(EFI_UNICODE_COLLATION_PROTOCOL_GUID),
    NAMED(EFI_UNICODE_COLLATION_PROTOCOL2_GUID),
    NAMED(EFI_SHELL_PARAMETERS_PROTOCOL_GUID),
    NAMED(EFI_SHELL_PROTOCOL_GUID),
    NAMED(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
    NAMED(EFI_FILE_INFO_ID),
    NAMED(EFI_FILE_SYSTEM_INFO_ID),
    NAMED(EFI_FILE_SYSTEM_VOLUME_LABEL_ID),
    NAMED(EFI_SIMPLE_NETWORK_PROTOCOL_GUID),
    NAMED(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID),
    NAMED(EFI_MANAGED_NETWORK_PROTOCOL_GUID),
    NAMED(EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID),
    NAMED(EFI_ARP_PROTOCOL_GUID),
    NAMED(EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID),
    NAMED(EFI_IP4_PROTOCOL_GUID),
    NAMED(EFI_IP4_CONFIG2_PROTOCOL_GUID),
    NAMED(EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID),
    NAMED(EFI_UDP4_PROTOCOL_GUID),
    NAMED(EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID),
    NAMED(EFI_DHCP4_PROTOCOL_GUID),
    NAMED(EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID),
    NAMED(EFI_MTFTP4_PROTOCOL_GUID),
    NAMED(EFI_IPSEC2_PROTOCOL_GUID),
    NAMED(EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
    NAMED(EFI_HII_DRIVER_HEALTH_FORMSET_GUID),
    NAMED(EFI_HII_USER_CREDENTIAL_FORMSET_GUID),
    NAMED(EFI_HII_DATABASE_PROTOCOL_GUID),
    NAMED(EFI_HII_STRING_PROTOCOL_GUID),
    NAMED(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID),
    NAMED(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID),
    NAMED(EFI_FORM_BROWSER2_PROTOCOL_GUID),
    NAMED(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
    NAMED(EFI_LOAD_FILE_PROTOCOL_GUID),
    NAMED(EFI_LOAD_FILE2_PROTOCOL_GUID),
    NAMED(EFI_BLOCK_IO_PROTOCOL_GUID),
    NAMED(EFI_DISK_IO_PROTOCOL_GUID),
    NAMED(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID),
    NAMED(EFI_USB_IO_PROTOCOL_GUID),
    NAMED(EFI_PXE_BASE_CODE_PROTOCOL_GUID),
    NAMED(EFI_DTB_TABLE_GUID),
    NAMED(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES),
    NAMED(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES),
    NAMED(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE),
    NAMED(EFI_EVENT_GROUP_MEMORY_MAP_CHANGE),
    NAMED(EFI_EVENT_GROUP_READY_TO_BOOT),
    NAMED(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID),
    NAMED(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID),
    NAMED(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID),
    NAMED(PLATFORM_PERFORMANCE_TABLE_GUID),
    NAMED(PLATFORM_CORE_TABLE_GUID),
};

// GUIDs against their published text form; a swapped or mistyped field shows.
const NamedGuid kPublishedGuids[] = {
    {"480f8ae9-0c46-4aa9-bc89-db9fba619806", EFI_DPC_PROTOCOL_GUID},
    {"7739f24c-93d7-11d4-9a3a-0090273fc14d", EFI_HOB_LIST_GUID},
    {"b1b621d5-f19c-41a5-830b-d9152c69aae0", EFI_DTB_TABLE_GUID},
    {"27abf055-b1b8-4c26-8048-748f37baa2df", EFI_EVENT_GROUP_EXIT_BOOT_SERVICES},
    {"8be0e274-3970-4b44-80c5-1ab9502f3bfc", EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES},
    {"13fa7698-c831-49c7-87ea-8f43fcc25196", EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE},
    {"78bee926-692f-48fd-9edb-01422ef0d7ab", EFI_EVENT_GROUP_MEMORY_MAP_CHANGE},
    {"7ce88fb3-4bd7-4679-87a8-a8d8dee50d2b", EFI_EVENT_GROUP_READY_TO_BOOT},
    {"6b30c738-a391-11d4-9a3b-0090273fc14d", EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID},
    {"3bc1b285-8a15-4a82-aabf-4d7d13fb3265", EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID},
    {"b1ee129e-da36-4181-91f8-04a4923766a7", EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID},
    {"5b446ed1-e30b-4faa-871a-3654eca36080", EFI_IP4_CONFIG2_PROTOCOL_GUID},
    {"9d9a39d8-bd42-4a73-a4d5-8ee94be11380", EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID},
    {"8a219718-4ef5-4761-91c8-c0f04bda9e56", EFI_DHCP4_PROTOCOL_GUID},
    {"2fe800be-8f01-4aa6-946b-d71388e1833f", EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID},
    {"78247c57-63db-4708-99c2-a8b4a9a61f6b", EFI_MTFTP4_PROTOCOL_GUID},
    {"93039971-8545-4b04-b45e-32eb8326040e", EFI_HII_PLATFORM_SETUP_FORMSET_GUID},
    {"8be4df61-93ca-11d2-aa0d-00e098032b8c", EFI_GLOBAL_VARIABLE_GUID},
    // The interfaces the modules consume or publish, as the public documents print them.
    {"387477c1-69c7-11d2-8e39-00a0c969723b", EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID},
    {"387477c2-69c7-11d2-8e39-00a0c969723b", EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID},
    {"05ad34ba-6f02-4214-952e-4da0398e2bb9", DXE_SERVICES_TABLE_GUID},
    {"8c8ce578-8a3d-4f1c-9935-896185c32dd3", EFI_FIRMWARE_FILE_SYSTEM2_GUID},
    {"5473c07a-3dcb-4dca-bd6f-1e9689e7349a", EFI_FIRMWARE_FILE_SYSTEM3_GUID},
    {"5b1b31a1-9562-11d2-8e3f-00a0c969723b", EFI_LOADED_IMAGE_PROTOCOL_GUID},
    {"bc62157e-3e33-4fec-9920-2d3b36d750df", EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID},
    {"09576e91-6d3f-11d2-8e39-00a0c969723b", EFI_DEVICE_PATH_PROTOCOL_GUID},
    {"8b843e20-8132-4852-90cc-551a4e4a7f1c", EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID},
    {"05c99a21-c70f-4ad2-8a5f-35df3343f51e", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID},
    {"0379be4e-d706-437d-b037-edb82fb772a4", EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID},
    {"18a031ab-b443-4d1a-a5c0-0c09261e9f71", EFI_DRIVER_BINDING_PROTOCOL_GUID},
    {"107a772c-d5e1-11d4-9a46-0090273fc14d", EFI_COMPONENT_NAME_PROTOCOL_GUID},
    {"6a7a5cff-e8d9-4f70-bada-75ab3025ce14", EFI_COMPONENT_NAME2_PROTOCOL_GUID},
    {"1d85cd7f-f43d-11d2-9a0c-0090273fc14d", EFI_UNICODE_COLLATION_PROTOCOL_GUID},
    {"a4c751fc-23ae-4c3e-92e9-4964cf63f349", EFI_UNICODE_COLLATION_PROTOCOL2_GUID},
    {"752f3136-4e16-4fdc-a22a-e5f46812f4ca", EFI_SHELL_PARAMETERS_PROTOCOL_GUID},
    {"6302d008-7f9b-4f30-87ac-60c9fef5da4e", EFI_SHELL_PROTOCOL_GUID},
    {"964e5b22-6459-11d2-8e39-00a0c969723b", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID},
    {"09576e92-6d3f-11d2-8e39-00a0c969723b", EFI_FILE_INFO_ID},
    {"09576e93-6d3f-11d2-8e39-00a0c969723b", EFI_FILE_SYSTEM_INFO_ID},
    {"db47d7d3-fe81-11d3-9a35-0090273fc14d", EFI_FILE_SYSTEM_VOLUME_LABEL_ID},
    {"a19832b9-ac25-11d3-9a2d-0090273fc14d", EFI_SIMPLE_NETWORK_PROTOCOL_GUID},
    {"f36ff770-a7e1-42cf-9ed2-56f0f271f44c", EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID},
    {"7ab33a91-ace5-4326-b572-e7ee33d39f16", EFI_MANAGED_NETWORK_PROTOCOL_GUID},
    {"f44c00ee-1f2c-4a00-aa09-1c9f3e0800a3", EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID},
    {"f4b427bb-ba21-4f16-bc4e-43e416ab619c", EFI_ARP_PROTOCOL_GUID},
    {"c51711e7-b4bf-404a-bfb8-0a048ef1ffe4", EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID},
    {"41d94cd2-35b6-455a-8258-d4e51334aadd", EFI_IP4_PROTOCOL_GUID},
    {"83f01464-99bd-45e5-b383-af6305d8e9e6", EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID},
    {"3ad9df29-4501-478d-b1f8-7f7fe70e50f3", EFI_UDP4_PROTOCOL_GUID},
    {"a3979e64-ace8-4ddc-bc07-4d66b8fd0977", EFI_IPSEC2_PROTOCOL_GUID},
    {"f22fc20c-8cf4-45eb-8e06-ad4e50b95dd3", EFI_HII_DRIVER_HEALTH_FORMSET_GUID},
    {"337f4407-5aee-4b83-b2a7-4eadca3088cd", EFI_HII_USER_CREDENTIAL_FORMSET_GUID},
    {"ef9fc172-a1b2-4693-b327-6d32fc416042", EFI_HII_DATABASE_PROTOCOL_GUID},
    {"0fd96974-23aa-4cdc-b9cb-98d17750322a", EFI_HII_STRING_PROTOCOL_GUID},
    {"587e72d7-cc50-4f79-8209-ca291fc1a10f", EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID},
    {"330d4706-f2a0-4e4f-a369-b66fa8d54385", EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID},
    {"b9d4c360-bcfb-4f9b-9298-53c136982258", EFI_FORM_BROWSER2_PROTOCOL_GUID},
    {"220e73b6-6bdb-4413-8405-b974b108619a", EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID},
    {"56ec3091-954c-11d2-8e3f-00a0c969723b", EFI_LOAD_FILE_PROTOCOL_GUID},
    {"4006c0c1-fcb3-403e-996d-4a6c8724e06d", EFI_LOAD_FILE2_PROTOCOL_GUID},
    {"964e5b21-6459-11d2-8e39-00a0c969723b", EFI_BLOCK_IO_PROTOCOL_GUID},
    {"ce345171-ba0b-11d2-8e4f-00a0c969723b", EFI_DISK_IO_PROTOCOL_GUID},
    {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", EFI_PART_TYPE_EFI_SYSTEM_PART_GUID},
    {"2b2f68d6-0cd2-44cf-8e8b-bba20b1b5b75", EFI_USB_IO_PROTOCOL_GUID},
    {"03c4e603-ac28-11d3-9a2d-0090273fc14d", EFI_PXE_BASE_CODE_PROTOCOL_GUID},
};

// Formats the GUIDs of kPublishedGuids and compares them with the text beside them. The table is
// separate from kAllGuids, so a newly declared GUID gets this check when a row with its text is
// added here. Distinctness alone would not notice a mistyped digit that happens to be unique.
TEST(UefiGuids, MatchTheirPublishedText) {
  for (const NamedGuid &Entry : kPublishedGuids) {
    // GuidText returns a std::string, so this compares contents although Name is a plain character
    // pointer. In a failure the two texts stand side by side and show which group of digits
    // differs.
    EXPECT_EQ(GuidText(Entry.Guid), Entry.Name);
  }
}

// Two protocols with one GUID would make a lookup return the wrong interface. The text form covers
// all 16 bytes, so equal strings mean equal GUIDs. An alias listed next to the macro it stands for
// would fail here, which is why the table has one name per value.
TEST(UefiGuids, AreAllDistinct) {
  std::set<std::string> Seen;
  for (const NamedGuid &Entry : kAllGuids) {
    // insert reports false in .second when the text is already in the set. The message names the
    // later of the two entries; searching the table for the printed value finds the earlier one.
    EXPECT_TRUE(Seen.insert(GuidText(Entry.Guid)).second)
        << Entry.Name << " repeats " << GuidText(Entry.Guid);
  }
}

// Reads every header under uefi/ and collects the GUIDs defined there with EFI_GUID_INIT, so
// that a GUID added in a new header is checked as well: each must be in kAllGuids (and so be
// compared against the others) and no two declarations may share a value.
TEST(UefiGuids, EveryDeclaredGuidIsListedAndUnique) {
  // UEFI_HEADER_ROOT is a directory that has to be present where the test runs, since the headers
  // are read as text at run time.
  const std::filesystem::path Root = UEFI_HEADER_ROOT;
  // Has to be an ASSERT: the recursive iterator below throws when its directory does not exist,
  // and this gives a clear message with the path instead.
  ASSERT_TRUE(std::filesystem::is_directory(Root)) << Root;
  // Group 1 is the macro name and group 2 the argument list up to the first closing parenthesis.
  // The optional part accepts a backslash and line break, so a definition split over two lines is
  // found like one on a single line. A macro defined as another macro's name has no EFI_GUID_INIT
  // after it and is not collected, which agrees with listing aliases once.
  const std::regex Definition(R"(#define\s+(\w+)\s*(?:\\\s*)?EFI_GUID_INIT\(([^)]*)\))");
  // Keyed by name, so a name defined in several headers counts once towards the size check below.
  std::map<std::string, std::string> ValueOf;  // name -> normalised argument list
  for (const auto &Entry : std::filesystem::recursive_directory_iterator(Root)) {
    // Skips directories and other files met on the way. The comparison is exact, so headers must
    // end in lower-case .h to take part.
    if (Entry.path().extension() != ".h") {
      continue;
    }
    std::ifstream File(Entry.path());
    // The file is read whole rather than line by line, because a definition may continue on the
    // next line. A header that cannot be opened leaves the text empty and adds no names.
    std::stringstream Text;
    Text << File.rdbuf();
    // Must be a named string that outlives the loop below: the regex iterator and its matches hold
    // iterators into it, and a temporary would leave them dangling.
    const std::string Source = Text.str();
    // A default-constructed iterator marks the end of the matches. The loop is needed because one
    // header may define many GUIDs.
    for (std::sregex_iterator It(Source.begin(), Source.end(), Definition), End; It != End; ++It) {
      // Normalise the eleven numbers so that spelling (case, leading zeros) cannot hide a match.
      std::string Value;
      // Takes a copy of the argument list, which is then split at the commas; the parentheses were
      // left out by the capture group.
      std::stringstream Fields((*It)[2].str());
      std::string Field;
      while (std::getline(Fields, Field, ',')) {
        // Base 0 lets stoull follow the prefix, and leading blanks or line breaks are skipped, so
        // 0x0C and 0xc both become "12,". The comma keeps neighbours apart: without it 1 and 23
        // would look like 12 and 3. A field that is not a number makes stoull throw, which fails
        // the test.
        Value += std::to_string(std::stoull(Field, nullptr, 0)) + ",";
      }
      // Stores the normalised value under the macro name. If the name was collected before, the
      // later definition replaces the earlier one.
      ValueOf[(*It)[1].str()] = Value;
    }
  }
  // Without this, a pattern that matched nothing would leave the loop below empty and the test
  // would pass. It also closes the check in the other direction: if the names found are at least
  // as many as the table's rows and each is listed, no row can be left over for a macro that the
  // headers no longer define.
  ASSERT_GE(ValueOf.size(), ARRAY_SIZE(kAllGuids)) << "the header scan found too few GUIDs";

  std::set<std::string> Listed;
  // Collects just the labels. The values in the table are covered by AreAllDistinct, while the
  // values compared below come from the header text.
  for (const NamedGuid &Entry : kAllGuids) {
    Listed.insert(Entry.Name);
  }
  // Inverse of ValueOf, from value to the first name that had it, so that a clash can name both
  // macros.
  std::map<std::string, std::string> NameOfValue;
  for (const auto &[Name, Value] : ValueOf) {
    // A failure here is the normal reminder after declaring a GUID: add a NAMED row to kAllGuids,
    // which brings it into AreAllDistinct as well.
    EXPECT_TRUE(Listed.count(Name)) << Name << " is declared but not in kAllGuids";
    // emplace leaves an existing entry alone and returns an iterator to it, so on a clash Previous
    // refers to the macro seen earlier. ValueOf is sorted by name, which makes the order of the
    // reports the same from run to run, whatever order the directory was read in.
    const auto [Previous, Inserted] = NameOfValue.emplace(Value, Name);
    EXPECT_TRUE(Inserted) << Name << " has the value of " << Previous->second;
  }
}

// A configuration header writes the GUID's bytes in memory order: 9b942747-154e-4d29-a436-...
// becomes 4727949b 4e15 294d a436..., so the first three fields must be stored little-endian.
TEST(UefiGuids, InitializerStoresFieldsInMemoryOrder) {
  // Built with EFI_GUID_INIT directly rather than from a named macro, so the test looks at the
  // initialiser itself. The digits are nearly all different, so a swapped pair of bytes changes
  // the result.
  const EFI_GUID FormSet =
      EFI_GUID_INIT(0x9b942747, 0x154e, 0x4d29, 0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b);
  UINT8 Bytes[16];
  // Looks at the stored bytes through a copy. GuidText would not do here, because it prints the
  // first three fields as numbers and so hides their byte order.
  std::memcpy(Bytes, &FormSet, sizeof Bytes);
  std::string Hex;
  for (UINT8 Byte : Bytes) {
    // Two digits and the null. A byte cannot need more than two hexadecimal digits, so the text is
    // not cut off.
    char Digits[3];
    std::snprintf(Digits, sizeof Digits, "%02x", Byte);
    Hex += Digits;
  }
  // 0x9b942747 is stored as 47 27 94 9b, 0x154e as 4e 15 and 0x4d29 as 29 4d, while the last eight
  // bytes keep their written order. This holds on a little-endian machine, which the test
  // therefore requires.
  EXPECT_EQ(Hex, "4727949b4e15294da436bf7100c8b53b");
}

// ---- Constants whose value is their encoding ----

TEST(UefiConstants, EncodeAsDocumented) {
  // ASCII signatures, first character in the lowest byte.
  EXPECT_EQ(DXE_SERVICES_SIGNATURE, SIGNATURE_64('D', 'X', 'E', '_', 'S', 'E', 'R', 'V'));
  // The fourth character is a blank, which counts as one of the eight bytes: the signature reads
  // "IBI SYST" in memory on a little-endian machine.
  EXPECT_EQ(EFI_SYSTEM_TABLE_SIGNATURE, SIGNATURE_64('I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T'));
  EXPECT_EQ(EFI_BOOT_SERVICES_SIGNATURE, SIGNATURE_64('B', 'O', 'O', 'T', 'S', 'E', 'R', 'V'));
  EXPECT_EQ(EFI_RUNTIME_SERVICES_SIGNATURE, SIGNATURE_64('R', 'U', 'N', 'T', 'S', 'E', 'R', 'V'));
  // The constant is copied to a variable because memcmp needs an address. Comparing memory instead
  // of numbers shows the order that a scan over a firmware image would meet: the underscore at the
  // lowest address. Four bytes are compared, leaving out the literal's null.
  const UINT32 Fvh = EFI_FVH_SIGNATURE;
  EXPECT_EQ(0, std::memcmp(&Fvh, "_FVH", 4));
  // The DHCP options cookie 99.130.83.99 read as a host-order value.
  const UINT8 Cookie[4] = {99, 130, 83, 99};
  // Builds the number with the first wire byte as the most significant one: 0x63, 0x6382, 0x638253
  // and finally 0x63825363. Unlike the signatures above, this constant does not have its wire
  // order in little-endian memory, so it needs a byte swap on its way into or out of a packet.
  UINT32 CookieValue = 0;
  for (UINT8 Byte : Cookie) {
    CookieValue = (CookieValue << 8) | Byte;
  }
  EXPECT_EQ(CookieValue, DHCP4_MAGIK);
  // PNP0A03 (a PCI root bridge) as an EISA id.
  EXPECT_EQ(EISA_PNP_ID(0x0a03), 0x0a0341d0u);
  // The way back: the product number sits in the upper 16 bits and the compressed vendor letters,
  // 0x41d0, in the lower ones. Converting there and back must return 0x0a03 unchanged.
  EXPECT_EQ(EISA_ID_TO_NUM(EISA_PNP_ID(0x0a03)), 0x0a03u);
  // The network status codes are errors, numbered from 100.
  EXPECT_TRUE(EFI_ERROR(EFI_NETWORK_UNREACHABLE));
  // Error codes carry the top bit of the status word, so the bare number appears after masking
  // MAX_BIT off. EFI_ERROR tests the same bit, and without it these codes would pass for success
  // or a warning.
  EXPECT_EQ(EFI_PORT_UNREACHABLE & ~MAX_BIT, 103u);
  EXPECT_EQ(EFI_CONNECTION_REFUSED & ~MAX_BIT, 106u);
  // 24-bit little-endian sizes of FFS files and sections.
  const UINT8 Size[3] = {0x78, 0x56, 0x34};
  // The lowest byte comes first: 0x78 + (0x56 << 8) + (0x34 << 16) = 0x345678. Three different
  // bytes make a wrong shift or a reversed order visible.
  EXPECT_EQ(EFI_FFS_SIZE_24(Size), 0x345678u);
}

// ---- HOB list walking ----

// Builds a list (hand-off table, resource descriptor, GUID extension with 5 data bytes padded
// to 8, end) in one buffer and walks it with the header macros.
TEST(UefiHobList, WalkVisitsEveryHobAndStopsAtTheEnd) {
  // Room for exactly this list: 56 + 48 + 24 + 8 + 8 = 144 bytes. The records hold 64-bit fields
  // and are written through casts, so the buffer is aligned to 8, and since the lengths used are
  // multiples of 8 the following HOBs stay aligned too. The zero initialisation also supplies the
  // padding behind the GUID data.
  alignas(8) UINT8 List[sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) +
                        sizeof(EFI_HOB_GUID_TYPE) + 8 + sizeof(EFI_HOB_GENERIC_HEADER)] = {};
  // Marks where the next HOB goes. It must advance by the same number of bytes as the HobLength
  // just stored, or the walk would land between two records.
  UINT8 *Cursor = List;

  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Cursor);
  Handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  // HobLength counts from the start of this header to the next one, header included. It is the
  // sole link between HOBs: there is no pointer or count.
  Handoff->Header.HobLength = sizeof(*Handoff);
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Cursor += sizeof(*Handoff);

  // Starts at offset 56, directly behind the hand-off table.
  auto *Resource = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(Cursor);
  Resource->Header.HobType = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
  Resource->Header.HobLength = sizeof(*Resource);
  Resource->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
  // Base and length are different values, so reading one field in place of the other during the
  // walk would fail.
  Resource->PhysicalStart = 0x40000000;
  Resource->ResourceLength = 0x20000000;
  Cursor += sizeof(*Resource);

  auto *GuidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Cursor);
  GuidHob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  // 24 bytes of header and name plus 8 of data make 32. Storing 24 + 5 = 29 would put the next HOB
  // at an unaligned address.
  GuidHob->Header.HobLength = sizeof(*GuidHob) + 8;
  GuidHob->Name = EFI_DTB_TABLE_GUID;
  // Copies five characters without the null, right behind the record, where GET_GUID_HOB_DATA is
  // expected to point. The three bytes after them stay zero from the initialisation.
  std::memcpy(Cursor + sizeof(*GuidHob), "hello", 5);
  Cursor += sizeof(*GuidHob) + 8;

  // Offset 136: 56 + 48 + 32. The end marker is a bare header of 8 bytes and fills the buffer to
  // its last byte.
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Cursor);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(*End);
  // Can be filled in only now, because the address of the end HOB depends on the lengths of those
  // before it. Handoff is still valid, as it points into the fixed buffer.
  Handoff->EfiEndOfHobList = reinterpret_cast<UINTN>(End);

  std::vector<UINT16> Types;
  // Offers one address under several pointer types: the walk moves Raw and reads the same HOB
  // through ResourceDescriptor.
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = List;
  // Tested before the body, so the end HOB stops the walk without being recorded in Types.
  while (!END_OF_HOB_LIST(Hob.Raw)) {
    // Bounds the walk. Three HOBs are expected; if GET_NEXT_HOB returned the same address, the
    // loop would otherwise run for ever and Types would grow with it.
    ASSERT_LT(Types.size(), 8u) << "the walk ran past the end HOB";
    Types.push_back(GET_HOB_TYPE(Hob.Raw));
    // True on the second of the three passes. The typed view may be read just here, since the
    // other HOBs have different contents behind the common header.
    if (GET_HOB_TYPE(Hob.Raw) == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      EXPECT_EQ(Hob.ResourceDescriptor->PhysicalStart, 0x40000000u);
      EXPECT_EQ(Hob.ResourceDescriptor->ResourceLength, 0x20000000u);
    }
    if (GET_HOB_TYPE(Hob.Raw) == EFI_HOB_TYPE_GUID_EXTENSION) {
      // HobLength minus the 24-byte record: 32 - 24 = 8, padding included, although five bytes
      // were put in. A reader that needs the exact length must get it from the data itself.
      EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(Hob.Raw), 8);
      EXPECT_EQ(0, std::memcmp(GET_GUID_HOB_DATA(Hob.Raw), "hello", 5));
    }
    // Steps by HobLength, giving the offsets 0, 56, 104 and 136. The macro's result needs the cast
    // back to a byte pointer before it can be stored in Raw.
    Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
  }
  // Ties the two ways of finding the end together: the HOB whose type ended the walk must be the
  // one whose address the hand-off table records.
  EXPECT_EQ(Hob.Raw, reinterpret_cast<UINT8 *>(Handoff->EfiEndOfHobList));
  const std::vector<UINT16> Expected = {EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                        EFI_HOB_TYPE_GUID_EXTENSION};
  // Compares contents, order and count at once, so a HOB skipped or visited twice also fails. The
  // per-type checks in the loop would not notice a HOB that was missed.
  EXPECT_EQ(Types, Expected);
}

// ---- Device path nodes as bytes ----

// The IPv4 node of a TFTP path: the loader reads the fields at fixed byte offsets, so the
// record must produce exactly this image.
TEST(UefiDevicePath, Ipv4NodeImage) {
  IPv4_DEVICE_PATH Node;
  // Clears the fields not assigned below, among them the high byte of the header's length, so that
  // the full image can be compared.
  std::memset(&Node, 0, sizeof Node);
  Node.Header.Type = MESSAGING_DEVICE_PATH;
  Node.Header.SubType = MSG_IPv4_DP;
  // The length is two separate bytes, low byte first. 27 fits in the first one and the second
  // stays zero from the memset; a node above 255 bytes would need both.
  Node.Header.Length[0] = sizeof(Node);
  Node.LocalIpAddress = {{192, 168, 1, 10}};
  Node.RemoteIpAddress = {{192, 168, 1, 1}};
  // A value with two different bytes, so the image shows the order: 0x1234 appears as 34 12 at
  // offset 12. Ports in this node are little-endian, unlike those in a UDP header.
  Node.LocalPort = 0x1234;
  Node.RemotePort = 69;
  // 17 is the IP protocol number of UDP. The field is 16 bits wide, hence the pair 17, 0 in the
  // image at offset 16.
  Node.Protocol = 17;
  Node.StaticIpAddress = TRUE;
  // Lands at offset 19, right behind the one-byte flag at 18. An unpacked record whose address
  // type needed alignment would leave a gap here and shift the mask as well.
  Node.GatewayIpAddress = {{192, 168, 1, 254}};
  Node.SubnetMask = {{255, 255, 255, 0}};

  // The image in field order: type, subtype and length (4 bytes), local and remote address (8),
  // two ports (4), protocol (2), static flag (1), gateway (4) and mask (4), 27 in total.
  const UINT8 Expected[27] = {0x03, 0x0c, 27, 0, 192, 168, 1,   10, 192, 168, 1,   1,   0x34, 0x12,
                              69,   0,    17, 0, 1,   192, 168, 1,  254, 255, 255, 255, 0};
  // Asserted first because the comparison covers 27 bytes: with a shorter node memcmp would read
  // past its end, and with a longer one the extra bytes would go unseen.
  ASSERT_EQ(sizeof(Node), sizeof(Expected));
  EXPECT_EQ(0, std::memcmp(&Node, Expected, sizeof Expected));
}

}  // namespace
