// The node kinds of node_text.h: for each, its keyword, its writer (which refuses a node its
// form would not give back exactly) and its argument reader. Nodes are byte-packed and may lie
// at any address, so every field is read from and written to a local copy of the record.
// Relies on text_writer.h, text_reader.h, common/lib device_path.h and memory.h.
#include "platform/drivers/device_path/node_text.h"

#include "common/lib/device_path.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"

namespace {

constexpr UINTN kHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kMaxNodeLength = 0xFFFF;
constexpr UINT64 kAnyValue = ~(UINT64)0;
constexpr UINT8 kProtocolTcp = 6;
constexpr UINT8 kProtocolUdp = 17;

struct NODE_TEXT_KIND;

// Writes the node's text; FALSE when this kind's form cannot show the node exactly (the caller
// then takes back what was written and uses the generic form).
typedef BOOLEAN (*KIND_TO_TEXT)(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                                UINTN Length, BOOLEAN DisplayOnly);
typedef NODE_PARSE_RESULT (*KIND_FROM_TEXT)(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                            EFI_DEVICE_PATH_PROTOCOL **Node);

struct NODE_TEXT_KIND {
  const CHAR8 *Keyword;
  UINT8 Type;
  UINT8 SubType;
  KIND_TO_TEXT ToText;  // none for keywords that are only read (aliases, generic forms)
  KIND_FROM_TEXT FromText;
  UINT32 Variant;  // what an alias or a generic form fixes (a USB class, a node type)
};

// ---- Shared pieces ----

template <typename T>
T ReadRecord(const UINT8 *Node) {
  T Record;
  CopyMem(&Record, Node, sizeof(T));
  return Record;
}

// A pool copy of Record (its header filled in here) as the new node.
template <typename T>
NODE_PARSE_RESULT EmitRecord(T *Record, const NODE_TEXT_KIND *Kind,
                             EFI_DEVICE_PATH_PROTOCOL **Node) {
  Record->Header.Type = Kind->Type;
  Record->Header.SubType = Kind->SubType;
  SetDevicePathNodeLength(&Record->Header, sizeof(T));
  *Node = (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(sizeof(T), Record);
  return *Node == nullptr ? NodeNoMemory : NodeParsed;
}

// A zeroed node of Length bytes with its header filled in.
NODE_PARSE_RESULT NewNode(UINT8 Type, UINT8 SubType, UINTN Length,
                          EFI_DEVICE_PATH_PROTOCOL **Node) {
  if (Length < kHeaderSize || Length > kMaxNodeLength) {
    return NodeTooLarge;
  }
  *Node = CreateDeviceNode(Type, SubType, (UINT16)Length);
  return *Node == nullptr ? NodeNoMemory : NodeParsed;
}

BOOLEAN Number(ARG_READER *Args, UINT64 Max, UINT64 *Value) {
  return ParseNumber(ArgNext(Args), Max, Value);
}

VOID Open(TEXT_WRITER *Writer, const CHAR8 *Keyword) {
  TextAppendAscii(Writer, Keyword);
  TextAppendChar(Writer, u'(');
}

VOID Comma(TEXT_WRITER *Writer) {
  TextAppendChar(Writer, u',');
}

VOID Close(TEXT_WRITER *Writer) {
  TextAppendChar(Writer, u')');
}

BOOLEAN AllZero(const UINT8 *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// ---- Generic forms: "Path(Type,SubType,Data)" and one per node type without the type ----

const CHAR8 *TypeKeyword(UINT8 Type) {
  switch (Type) {
    case HARDWARE_DEVICE_PATH:
      return "HardwarePath";
    case ACPI_DEVICE_PATH:
      return "AcpiPath";
    case MESSAGING_DEVICE_PATH:
      return "Msg";
    case MEDIA_DEVICE_PATH:
      return "MediaPath";
    case BBS_DEVICE_PATH:
      return "BbsPath";
    default:
      return nullptr;
  }
}

VOID GenericToText(TEXT_WRITER *Writer, const UINT8 *Node, UINTN Length) {
  const CHAR8 *Keyword = TypeKeyword(Node[0]);
  if (Keyword != nullptr) {
    Open(Writer, Keyword);
  } else {
    Open(Writer, "Path");
    TextAppendHex(Writer, Node[0]);
    Comma(Writer);
  }
  TextAppendHex(Writer, Node[1]);
  if (Length > kHeaderSize) {
    Comma(Writer);
    TextAppendHexBytes(Writer, Node + kHeaderSize, Length - kHeaderSize);
  }
  Close(Writer);
}

// Variant: the node type the keyword fixes, or 0 for "Path", which reads it first.
NODE_PARSE_RESULT GenericFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                  EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINT64 Type = Kind->Variant;
  UINT64 SubType = 0;
  if ((Kind->Variant == 0 && !Number(Args, 0xFF, &Type)) || !Number(Args, 0xFF, &SubType)) {
    return NodeBadText;
  }
  // An end node in the middle would cut the path short of what the text says.
  if (Type == END_DEVICE_PATH_TYPE || Type == 0xFF) {
    return NodeBadText;
  }
  TEXT_SPAN Data = ArgNext(Args);
  UINTN Count = 0;
  if (!ParseHexBytes(Data, nullptr, 0, &Count)) {
    return NodeBadText;
  }
  NODE_PARSE_RESULT Result = NewNode((UINT8)Type, (UINT8)SubType, kHeaderSize + Count, Node);
  if (Result == NodeParsed) {
    ParseHexBytes(Data, (UINT8 *)*Node + kHeaderSize, Count, &Count);
  }
  return Result;
}

// ---- Hardware ----

BOOLEAN PciToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node, UINTN Length,
                  BOOLEAN) {
  if (Length != sizeof(PCI_DEVICE_PATH)) {
    return FALSE;
  }
  PCI_DEVICE_PATH Pci = ReadRecord<PCI_DEVICE_PATH>(Node);
  Open(Writer, Kind->Keyword);
  TextAppendHex(Writer, Pci.Device);
  Comma(Writer);
  TextAppendHex(Writer, Pci.Function);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT PciFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                              EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINT64 Device = 0;
  UINT64 Function = 0;
  if (!Number(Args, 0xFF, &Device) || !Number(Args, 0xFF, &Function)) {
    return NodeBadText;
  }
  PCI_DEVICE_PATH Pci;
  ZeroMem(&Pci, sizeof(Pci));
  Pci.Device = (UINT8)Device;
  Pci.Function = (UINT8)Function;
  return EmitRecord(&Pci, Kind, Node);
}

BOOLEAN MemoryMappedToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                           UINTN Length, BOOLEAN) {
  if (Length != sizeof(MEMMAP_DEVICE_PATH)) {
    return FALSE;
  }
  MEMMAP_DEVICE_PATH Range = ReadRecord<MEMMAP_DEVICE_PATH>(Node);
  Open(Writer, Kind->Keyword);
  TextAppendHex(Writer, Range.MemoryType);
  Comma(Writer);
  TextAppendHex(Writer, Range.StartingAddress);
  Comma(Writer);
  TextAppendHex(Writer, Range.EndingAddress);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT MemoryMappedFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                       EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINT64 MemoryType = 0;
  UINT64 Start = 0;
  UINT64 End = 0;
  if (!Number(Args, 0xFFFFFFFF, &MemoryType) || !Number(Args, kAnyValue, &Start) ||
      !Number(Args, kAnyValue, &End)) {
    return NodeBadText;
  }
  MEMMAP_DEVICE_PATH Range;
  ZeroMem(&Range, sizeof(Range));
  Range.MemoryType = (UINT32)MemoryType;
  Range.StartingAddress = Start;
  Range.EndingAddress = End;
  return EmitRecord(&Range, Kind, Node);
}

BOOLEAN ControllerToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                         UINTN Length, BOOLEAN) {
  if (Length != sizeof(CONTROLLER_DEVICE_PATH)) {
    return FALSE;
  }
  Open(Writer, Kind->Keyword);
  TextAppendHex(Writer, ReadRecord<CONTROLLER_DEVICE_PATH>(Node).ControllerNumber);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT ControllerFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                     EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINT64 Controller = 0;
  if (!Number(Args, 0xFFFFFFFF, &Controller)) {
    return NodeBadText;
  }
  CONTROLLER_DEVICE_PATH Record;
  ZeroMem(&Record, sizeof(Record));
  Record.ControllerNumber = (UINT32)Controller;
  return EmitRecord(&Record, Kind, Node);
}

// VenHw, VenMsg and VenMedia: the vendor GUID, then the vendor's bytes when there are any.
BOOLEAN VendorToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                     UINTN Length, BOOLEAN) {
  if (Length < sizeof(VENDOR_DEVICE_PATH)) {
    return FALSE;
  }
  VENDOR_DEVICE_PATH Vendor = ReadRecord<VENDOR_DEVICE_PATH>(Node);
  Open(Writer, Kind->Keyword);
  TextAppendGuid(Writer, &Vendor.Guid);
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    Comma(Writer);
    TextAppendHexBytes(Writer, Node + sizeof(VENDOR_DEVICE_PATH),
                       Length - sizeof(VENDOR_DEVICE_PATH));
  }
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT VendorFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                 EFI_DEVICE_PATH_PROTOCOL **Node) {
  VENDOR_DEVICE_PATH Vendor;
  ZeroMem(&Vendor, sizeof(Vendor));
  if (!ParseGuid(ArgNext(Args), &Vendor.Guid)) {
    return NodeBadText;
  }
  TEXT_SPAN Data = ArgNext(Args);
  UINTN Count = 0;
  if (!ParseHexBytes(Data, nullptr, 0, &Count)) {
    return NodeBadText;
  }
  NODE_PARSE_RESULT Result =
      NewNode(Kind->Type, Kind->SubType, sizeof(VENDOR_DEVICE_PATH) + Count, Node);
  if (Result == NodeParsed) {
    CopyMem((UINT8 *)*Node + kHeaderSize, &Vendor.Guid, sizeof(EFI_GUID));
    ParseHexBytes(Data, (UINT8 *)*Node + sizeof(VENDOR_DEVICE_PATH), Count, &Count);
  }
  return Result;
}

// ---- Messaging ----

BOOLEAN UsbToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node, UINTN Length,
                  BOOLEAN) {
  if (Length != sizeof(USB_DEVICE_PATH)) {
    return FALSE;
  }
  USB_DEVICE_PATH Usb = ReadRecord<USB_DEVICE_PATH>(Node);
  Open(Writer, Kind->Keyword);
  TextAppendHex(Writer, Usb.ParentPortNumber);
  Comma(Writer);
  TextAppendHex(Writer, Usb.InterfaceNumber);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT UsbFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                              EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINT64 Port = 0;
  UINT64 Interface = 0;
  if (!Number(Args, 0xFF, &Port) || !Number(Args, 0xFF, &Interface)) {
    return NodeBadText;
  }
  USB_DEVICE_PATH Usb;
  ZeroMem(&Usb, sizeof(Usb));
  Usb.ParentPortNumber = (UINT8)Port;
  Usb.InterfaceNumber = (UINT8)Interface;
  return EmitRecord(&Usb, Kind, Node);
}

BOOLEAN UsbClassToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                       UINTN Length, BOOLEAN) {
  if (Length != sizeof(USB_CLASS_DEVICE_PATH)) {
    return FALSE;
  }
  USB_CLASS_DEVICE_PATH Class = ReadRecord<USB_CLASS_DEVICE_PATH>(Node);
  Open(Writer, Kind->Keyword);
  TextAppendHex(Writer, Class.VendorId);
  Comma(Writer);
  TextAppendHex(Writer, Class.ProductId);
  Comma(Writer);
  TextAppendHex(Writer, Class.DeviceClass);
  Comma(Writer);
  TextAppendHex(Writer, Class.DeviceSubClass);
  Comma(Writer);
  TextAppendHex(Writer, Class.DeviceProtocol);
  Close(Writer);
  return TRUE;
}

// Variant of the class aliases ("UsbMassStorage(VID,PID,SubClass,Protocol)", ...): the class in
// the low byte; with kFixedSubClass also the subclass in the next byte, and the text then
// gives only VID, PID and Protocol. Variant 0 is the full UsbClass form.
constexpr UINT32 kClassAlias = 0x10000;
constexpr UINT32 kFixedSubClass = 0x20000;

NODE_PARSE_RESULT UsbClassFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                   EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINT64 VendorId = 0;
  UINT64 ProductId = 0;
  UINT64 DeviceClass = Kind->Variant & 0xFF;
  UINT64 SubClass = (Kind->Variant >> 8) & 0xFF;
  UINT64 Protocol = 0;
  if (!Number(Args, 0xFFFF, &VendorId) || !Number(Args, 0xFFFF, &ProductId)) {
    return NodeBadText;
  }
  if ((Kind->Variant & kClassAlias) == 0 && !Number(Args, 0xFF, &DeviceClass)) {
    return NodeBadText;
  }
  if ((Kind->Variant & kFixedSubClass) == 0 && !Number(Args, 0xFF, &SubClass)) {
    return NodeBadText;
  }
  if (!Number(Args, 0xFF, &Protocol)) {
    return NodeBadText;
  }
  USB_CLASS_DEVICE_PATH Class;
  ZeroMem(&Class, sizeof(Class));
  Class.VendorId = (UINT16)VendorId;
  Class.ProductId = (UINT16)ProductId;
  Class.DeviceClass = (UINT8)DeviceClass;
  Class.DeviceSubClass = (UINT8)SubClass;
  Class.DeviceProtocol = (UINT8)Protocol;
  return EmitRecord(&Class, Kind, Node);
}

// The serial number is shown between double quotes, so it may hold no quote, no character that
// would end the node text and no terminator (which the text could not show).
BOOLEAN UsbWwidToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                      UINTN Length, BOOLEAN) {
  if (Length < sizeof(USB_WWID_DEVICE_PATH) || (Length - sizeof(USB_WWID_DEVICE_PATH)) % 2 != 0) {
    return FALSE;
  }
  USB_WWID_DEVICE_PATH Wwid = ReadRecord<USB_WWID_DEVICE_PATH>(Node);
  UINTN Characters = (Length - sizeof(USB_WWID_DEVICE_PATH)) / 2;
  const UINT8 *Serial = Node + sizeof(USB_WWID_DEVICE_PATH);
  for (UINTN Index = 0; Index < Characters; Index++) {
    CHAR16 Char = (CHAR16)(Serial[2 * Index] | (Serial[2 * Index + 1] << 8));
    if (Char < u' ' || Char == u'"') {
      return FALSE;
    }
  }
  Open(Writer, Kind->Keyword);
  TextAppendHex(Writer, Wwid.VendorId);
  Comma(Writer);
  TextAppendHex(Writer, Wwid.ProductId);
  Comma(Writer);
  TextAppendHex(Writer, Wwid.InterfaceNumber);
  Comma(Writer);
  TextAppendChar(Writer, u'"');
  TextAppendWide(Writer, (const CHAR16 *)Serial, Characters);
  TextAppendChar(Writer, u'"');
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT UsbWwidFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                  EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINT64 VendorId = 0;
  UINT64 ProductId = 0;
  UINT64 Interface = 0;
  if (!Number(Args, 0xFFFF, &VendorId) || !Number(Args, 0xFFFF, &ProductId) ||
      !Number(Args, 0xFFFF, &Interface)) {
    return NodeBadText;
  }
  TEXT_SPAN Serial = ArgNext(Args);
  TEXT_SPAN Inner;
  if (SpanUnquote(Serial, &Inner)) {
    Serial = Inner;
  }
  if (Serial.Length > kMaxNodeLength / 2) {
    return NodeTooLarge;
  }
  NODE_PARSE_RESULT Result =
      NewNode(Kind->Type, Kind->SubType, sizeof(USB_WWID_DEVICE_PATH) + 2 * Serial.Length, Node);
  if (Result == NodeParsed) {
    USB_WWID_DEVICE_PATH Wwid = ReadRecord<USB_WWID_DEVICE_PATH>((const UINT8 *)*Node);
    Wwid.InterfaceNumber = (UINT16)Interface;
    Wwid.VendorId = (UINT16)VendorId;
    Wwid.ProductId = (UINT16)ProductId;
    CopyMem(*Node, &Wwid, sizeof(Wwid));
    CopyMem((UINT8 *)*Node + sizeof(Wwid), Serial.Start, 2 * Serial.Length);
  }
  return Result;
}

// Ethernet-like interface types carry a 6-byte address; the rest of the 32-byte field must be
// zero for the short text to be exact. Other types show all 32 bytes.
BOOLEAN MacToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node, UINTN Length,
                  BOOLEAN) {
  if (Length != sizeof(MAC_ADDR_DEVICE_PATH)) {
    return FALSE;
  }
  MAC_ADDR_DEVICE_PATH Mac = ReadRecord<MAC_ADDR_DEVICE_PATH>(Node);
  UINTN Shown = sizeof(Mac.MacAddress);
  if (Mac.IfType == 0 || Mac.IfType == 1) {
    Shown = 6;
    if (!AllZero(Mac.MacAddress.Addr + Shown, sizeof(Mac.MacAddress) - Shown)) {
      return FALSE;
    }
  }
  Open(Writer, Kind->Keyword);
  TextAppendHexBytes(Writer, Mac.MacAddress.Addr, Shown);
  Comma(Writer);
  TextAppendHex(Writer, Mac.IfType);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT MacFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                              EFI_DEVICE_PATH_PROTOCOL **Node) {
  MAC_ADDR_DEVICE_PATH Mac;
  ZeroMem(&Mac, sizeof(Mac));
  UINTN Count = 0;
  UINT64 IfType = 0;
  if (!ParseHexBytes(ArgNext(Args), Mac.MacAddress.Addr, sizeof(Mac.MacAddress), &Count) ||
      !Number(Args, 0xFF, &IfType)) {
    return NodeBadText;
  }
  Mac.IfType = (UINT8)IfType;
  return EmitRecord(&Mac, Kind, Node);
}

VOID AppendNetworkProtocol(TEXT_WRITER *Writer, UINT16 Protocol) {
  if (Protocol == kProtocolUdp) {
    TextAppendAscii(Writer, "UDP");
  } else if (Protocol == kProtocolTcp) {
    TextAppendAscii(Writer, "TCP");
  } else {
    TextAppendHex(Writer, Protocol);
  }
}

BOOLEAN ReadNetworkProtocol(TEXT_SPAN Span, UINT16 *Protocol) {
  UINT64 Value = 0;
  if (SpanEquals(Span, "UDP")) {
    Value = kProtocolUdp;
  } else if (SpanEquals(Span, "TCP")) {
    Value = kProtocolTcp;
  } else if (!ParseNumber(Span, 0xFFFF, &Value)) {
    return FALSE;
  }
  *Protocol = (UINT16)Value;
  return TRUE;
}

// The text has no place for the ports, so a node with ports set is written generically.
BOOLEAN Ipv4ToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node, UINTN Length,
                   BOOLEAN DisplayOnly) {
  if (Length != sizeof(IPv4_DEVICE_PATH)) {
    return FALSE;
  }
  IPv4_DEVICE_PATH Ip = ReadRecord<IPv4_DEVICE_PATH>(Node);
  if (!DisplayOnly && (Ip.LocalPort != 0 || Ip.RemotePort != 0 || Ip.StaticIpAddress > 1)) {
    return FALSE;
  }
  Open(Writer, Kind->Keyword);
  TextAppendIpv4(Writer, Ip.RemoteIpAddress.Addr);
  if (!DisplayOnly) {
    Comma(Writer);
    AppendNetworkProtocol(Writer, Ip.Protocol);
    Comma(Writer);
    TextAppendAscii(Writer, Ip.StaticIpAddress ? "Static" : "DHCP");
    Comma(Writer);
    TextAppendIpv4(Writer, Ip.LocalIpAddress.Addr);
    Comma(Writer);
    TextAppendIpv4(Writer, Ip.GatewayIpAddress.Addr);
    Comma(Writer);
    TextAppendIpv4(Writer, Ip.SubnetMask.Addr);
  }
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT Ipv4FromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                               EFI_DEVICE_PATH_PROTOCOL **Node) {
  IPv4_DEVICE_PATH Ip;
  ZeroMem(&Ip, sizeof(Ip));
  UINT16 Protocol = 0;
  if (!ParseIpv4(ArgNext(Args), Ip.RemoteIpAddress.Addr) ||
      !ReadNetworkProtocol(ArgNext(Args), &Protocol)) {
    return NodeBadText;
  }
  Ip.Protocol = Protocol;
  TEXT_SPAN Type = ArgNext(Args);
  if (SpanEquals(Type, "Static")) {
    Ip.StaticIpAddress = TRUE;
  } else if (!SpanIsEmpty(Type) && !SpanEquals(Type, "DHCP")) {
    return NodeBadText;
  }
  if (!ParseIpv4(ArgNext(Args), Ip.LocalIpAddress.Addr) ||
      !ParseIpv4(ArgNext(Args), Ip.GatewayIpAddress.Addr) ||
      !ParseIpv4(ArgNext(Args), Ip.SubnetMask.Addr)) {
    return NodeBadText;
  }
  return EmitRecord(&Ip, Kind, Node);
}

const CHAR8 *const kIpv6Origins[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};

BOOLEAN Ipv6ToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node, UINTN Length,
                   BOOLEAN DisplayOnly) {
  if (Length != sizeof(IPv6_DEVICE_PATH)) {
    return FALSE;
  }
  IPv6_DEVICE_PATH Ip = ReadRecord<IPv6_DEVICE_PATH>(Node);
  if (!DisplayOnly &&
      (Ip.LocalPort != 0 || Ip.RemotePort != 0 || Ip.IpAddressOrigin >= ARRAY_SIZE(kIpv6Origins))) {
    return FALSE;
  }
  Open(Writer, Kind->Keyword);
  TextAppendIpv6(Writer, Ip.RemoteIpAddress.Addr);
  if (!DisplayOnly) {
    Comma(Writer);
    AppendNetworkProtocol(Writer, Ip.Protocol);
    Comma(Writer);
    TextAppendAscii(Writer, kIpv6Origins[Ip.IpAddressOrigin]);
    Comma(Writer);
    TextAppendIpv6(Writer, Ip.LocalIpAddress.Addr);
    Comma(Writer);
    TextAppendIpv6(Writer, Ip.GatewayIpAddress.Addr);
    Comma(Writer);
    TextAppendDecimal(Writer, Ip.PrefixLength);
  }
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT Ipv6FromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                               EFI_DEVICE_PATH_PROTOCOL **Node) {
  IPv6_DEVICE_PATH Ip;
  ZeroMem(&Ip, sizeof(Ip));
  UINT16 Protocol = 0;
  if (!ParseIpv6(ArgNext(Args), Ip.RemoteIpAddress.Addr) ||
      !ReadNetworkProtocol(ArgNext(Args), &Protocol)) {
    return NodeBadText;
  }
  Ip.Protocol = Protocol;
  TEXT_SPAN Origin = ArgNext(Args);
  UINTN Found = SpanIsEmpty(Origin) ? 0 : ARRAY_SIZE(kIpv6Origins);
  for (UINTN Index = 0; Index < ARRAY_SIZE(kIpv6Origins); Index++) {
    if (SpanEquals(Origin, kIpv6Origins[Index])) {
      Found = Index;
    }
  }
  UINT64 Prefix = 0;
  if (Found == ARRAY_SIZE(kIpv6Origins) || !ParseIpv6(ArgNext(Args), Ip.LocalIpAddress.Addr) ||
      !ParseIpv6(ArgNext(Args), Ip.GatewayIpAddress.Addr) || !Number(Args, 0xFF, &Prefix)) {
    return NodeBadText;
  }
  Ip.IpAddressOrigin = (UINT8)Found;
  Ip.PrefixLength = (UINT8)Prefix;
  return EmitRecord(&Ip, Kind, Node);
}

BOOLEAN VlanToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node, UINTN Length,
                   BOOLEAN) {
  if (Length != sizeof(VLAN_DEVICE_PATH)) {
    return FALSE;
  }
  Open(Writer, Kind->Keyword);
  TextAppendDecimal(Writer, ReadRecord<VLAN_DEVICE_PATH>(Node).VlanId);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT VlanFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                               EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINT64 VlanId = 0;
  if (!Number(Args, 0xFFFF, &VlanId)) {
    return NodeBadText;
  }
  VLAN_DEVICE_PATH Vlan;
  ZeroMem(&Vlan, sizeof(Vlan));
  Vlan.VlanId = (UINT16)VlanId;
  return EmitRecord(&Vlan, Kind, Node);
}

// ---- Media ----

// The MBR form holds a 32-bit signature, the GPT form a GUID; any other combination of
// partition format and signature type is written generically.
BOOLEAN HardDriveToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                        UINTN Length, BOOLEAN DisplayOnly) {
  if (Length != sizeof(HARDDRIVE_DEVICE_PATH)) {
    return FALSE;
  }
  HARDDRIVE_DEVICE_PATH Hd = ReadRecord<HARDDRIVE_DEVICE_PATH>(Node);
  BOOLEAN Mbr = Hd.MBRType == MBR_TYPE_PCAT && Hd.SignatureType == SIGNATURE_TYPE_MBR &&
                AllZero(Hd.Signature + 4, sizeof(Hd.Signature) - 4);
  BOOLEAN Gpt =
      Hd.MBRType == MBR_TYPE_EFI_PARTITION_TABLE_HEADER && Hd.SignatureType == SIGNATURE_TYPE_GUID;
  if (!Mbr && !Gpt) {
    return FALSE;
  }
  Open(Writer, Kind->Keyword);
  TextAppendDecimal(Writer, Hd.PartitionNumber);
  Comma(Writer);
  if (Mbr) {
    TextAppendAscii(Writer, "MBR,");
    TextAppendHex(Writer, (UINT32)Hd.Signature[0] | ((UINT32)Hd.Signature[1] << 8) |
                              ((UINT32)Hd.Signature[2] << 16) | ((UINT32)Hd.Signature[3] << 24));
  } else {
    EFI_GUID Signature;
    CopyMem(&Signature, Hd.Signature, sizeof(Signature));
    TextAppendAscii(Writer, "GPT,");
    TextAppendGuid(Writer, &Signature);
  }
  if (!DisplayOnly) {
    Comma(Writer);
    TextAppendHex(Writer, Hd.PartitionStart);
    Comma(Writer);
    TextAppendHex(Writer, Hd.PartitionSize);
  }
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT HardDriveFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                    EFI_DEVICE_PATH_PROTOCOL **Node) {
  HARDDRIVE_DEVICE_PATH Hd;
  ZeroMem(&Hd, sizeof(Hd));
  UINT64 Partition = 0;
  if (!Number(Args, 0xFFFFFFFF, &Partition)) {
    return NodeBadText;
  }
  Hd.PartitionNumber = (UINT32)Partition;
  TEXT_SPAN Type = ArgNext(Args);
  TEXT_SPAN Signature = ArgNext(Args);
  if (SpanEquals(Type, "GPT")) {
    EFI_GUID Guid;
    if (!ParseGuid(Signature, &Guid)) {
      return NodeBadText;
    }
    Hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    Hd.SignatureType = SIGNATURE_TYPE_GUID;
    CopyMem(Hd.Signature, &Guid, sizeof(Guid));
  } else {
    // "MBR", or a signature type given as a number with the signature as a number.
    UINT64 SignatureType = SIGNATURE_TYPE_MBR;
    UINT64 Value = 0;
    BOOLEAN IsMbr = SpanEquals(Type, "MBR");
    if ((!IsMbr && !ParseNumber(Type, 0xFF, &SignatureType)) ||
        !ParseNumber(Signature, IsMbr ? 0xFFFFFFFF : kAnyValue, &Value)) {
      return NodeBadText;
    }
    Hd.MBRType = SignatureType == SIGNATURE_TYPE_MBR    ? MBR_TYPE_PCAT
                 : SignatureType == SIGNATURE_TYPE_GUID ? MBR_TYPE_EFI_PARTITION_TABLE_HEADER
                                                        : 0;
    Hd.SignatureType = (UINT8)SignatureType;
    for (UINTN Index = 0; Index < 8; Index++) {
      Hd.Signature[Index] = (UINT8)(Value >> (8 * Index));
    }
  }
  UINT64 Start = 0;
  UINT64 Size = 0;
  if (!Number(Args, kAnyValue, &Start) || !Number(Args, kAnyValue, &Size)) {
    return NodeBadText;
  }
  Hd.PartitionStart = Start;
  Hd.PartitionSize = Size;
  return EmitRecord(&Hd, Kind, Node);
}

BOOLEAN CdromToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                    UINTN Length, BOOLEAN) {
  if (Length != sizeof(CDROM_DEVICE_PATH)) {
    return FALSE;
  }
  CDROM_DEVICE_PATH Cd = ReadRecord<CDROM_DEVICE_PATH>(Node);
  Open(Writer, Kind->Keyword);
  TextAppendHex(Writer, Cd.BootEntry);
  Comma(Writer);
  TextAppendHex(Writer, Cd.PartitionStart);
  Comma(Writer);
  TextAppendHex(Writer, Cd.PartitionSize);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT CdromFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                EFI_DEVICE_PATH_PROTOCOL **Node) {
  CDROM_DEVICE_PATH Cd;
  ZeroMem(&Cd, sizeof(Cd));
  UINT64 Entry = 0;
  UINT64 Start = 0;
  UINT64 Size = 0;
  if (!Number(Args, 0xFFFFFFFF, &Entry) || !Number(Args, kAnyValue, &Start) ||
      !Number(Args, kAnyValue, &Size)) {
    return NodeBadText;
  }
  Cd.BootEntry = (UINT32)Entry;
  Cd.PartitionStart = Start;
  Cd.PartitionSize = Size;
  return EmitRecord(&Cd, Kind, Node);
}

// FvFile(Guid) and Fv(Guid): a node that is a GUID and nothing else.
BOOLEAN GuidNodeToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                       UINTN Length, BOOLEAN) {
  if (Length != kHeaderSize + sizeof(EFI_GUID)) {
    return FALSE;
  }
  EFI_GUID Guid;
  CopyMem(&Guid, Node + kHeaderSize, sizeof(Guid));
  Open(Writer, Kind->Keyword);
  TextAppendGuid(Writer, &Guid);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT GuidNodeFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                   EFI_DEVICE_PATH_PROTOCOL **Node) {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Record;
  ZeroMem(&Record, sizeof(Record));
  if (!ParseGuid(ArgNext(Args), &Record.FvFileName)) {
    return NodeBadText;
  }
  return EmitRecord(&Record, Kind, Node);
}

BOOLEAN OffsetToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                     UINTN Length, BOOLEAN) {
  if (Length != sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH)) {
    return FALSE;
  }
  MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH Range =
      ReadRecord<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(Node);
  if (Range.Reserved != 0) {
    return FALSE;
  }
  Open(Writer, Kind->Keyword);
  TextAppendHex(Writer, Range.StartingOffset);
  Comma(Writer);
  TextAppendHex(Writer, Range.EndingOffset);
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT OffsetFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                 EFI_DEVICE_PATH_PROTOCOL **Node) {
  MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH Range;
  ZeroMem(&Range, sizeof(Range));
  UINT64 Start = 0;
  UINT64 End = 0;
  if (!Number(Args, kAnyValue, &Start) || !Number(Args, kAnyValue, &End)) {
    return NodeBadText;
  }
  Range.StartingOffset = Start;
  Range.EndingOffset = End;
  return EmitRecord(&Range, Kind, Node);
}

// A file path is the name itself. Only names the path reader gives back unchanged are written
// that way: terminated exactly at the end of the node, not empty, and free of the characters
// that separate or delimit node texts.
BOOLEAN FilePathToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *, const UINT8 *Node, UINTN Length,
                       BOOLEAN) {
  if (Length < SIZE_OF_FILEPATH_DEVICE_PATH + 4 ||
      (Length - SIZE_OF_FILEPATH_DEVICE_PATH) % 2 != 0) {
    return FALSE;
  }
  UINTN Characters = (Length - SIZE_OF_FILEPATH_DEVICE_PATH) / 2 - 1;
  const UINT8 *Name = Node + SIZE_OF_FILEPATH_DEVICE_PATH;
  for (UINTN Index = 0; Index <= Characters; Index++) {
    CHAR16 Char = (CHAR16)(Name[2 * Index] | (Name[2 * Index + 1] << 8));
    BOOLEAN Last = Index == Characters ? TRUE : FALSE;
    if ((Char == 0) != Last || Char == u'/' || Char == u',' || Char == u'(' || Char == u')') {
      return FALSE;
    }
  }
  TextAppendWide(Writer, (const CHAR16 *)Name, Characters);
  return TRUE;
}

// The class codes of the USB class aliases.
#define USB_ALIAS(Class) (kClassAlias | (Class))
#define USB_FE_ALIAS(SubClass) (kClassAlias | kFixedSubClass | 0xFE | ((SubClass) << 8))

// Writers first match by type and subtype; the aliases and generic forms after them are only
// read.
const NODE_TEXT_KIND kKinds[] = {
    {"Pci", HARDWARE_DEVICE_PATH, HW_PCI_DP, PciToText, PciFromText, 0},
    {"MemoryMapped", HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedToText, MemoryMappedFromText,
     0},
    {"VenHw", HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VendorToText, VendorFromText, 0},
    {"Ctrl", HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, ControllerToText, ControllerFromText, 0},
    {"USB", MESSAGING_DEVICE_PATH, MSG_USB_DP, UsbToText, UsbFromText, 0},
    {"UsbClass", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, UsbClassToText, UsbClassFromText, 0},
    {"UsbWwid", MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, UsbWwidToText, UsbWwidFromText, 0},
    {"MAC", MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacToText, MacFromText, 0},
    {"IPv4", MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4ToText, Ipv4FromText, 0},
    {"IPv6", MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ipv6ToText, Ipv6FromText, 0},
    {"Vlan", MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VlanToText, VlanFromText, 0},
    {"VenMsg", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VendorToText, VendorFromText, 0},
    {"HD", MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveToText, HardDriveFromText, 0},
    {"CDROM", MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, CdromToText, CdromFromText, 0},
    {"VenMedia", MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorToText, VendorFromText, 0},
    {nullptr, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePathToText, nullptr, 0},
    {"FvFile", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidNodeToText, GuidNodeFromText, 0},
    {"Fv", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidNodeToText, GuidNodeFromText, 0},
    {"Offset", MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, OffsetToText, OffsetFromText, 0},
    // USB class aliases: UsbAudio(VID,PID,SubClass,Protocol), ...
    {"UsbAudio", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0x01)},
    {"UsbCDCControl", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0x02)},
    {"UsbHID", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText, USB_ALIAS(0x03)},
    {"UsbImage", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0x06)},
    {"UsbPrinter", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0x07)},
    {"UsbMassStorage", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0x08)},
    {"UsbHub", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText, USB_ALIAS(0x09)},
    {"UsbCDCData", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0x0A)},
    {"UsbSmartCard", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0x0B)},
    {"UsbVideo", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0x0E)},
    {"UsbDiagnostic", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0xDC)},
    {"UsbWireless", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_ALIAS(0xE0)},
    {"UsbDeviceFirmwareUpdate", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_FE_ALIAS(0x01)},
    {"UsbIrdaBridge", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_FE_ALIAS(0x02)},
    {"UsbTestAndMeasurement", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, nullptr, UsbClassFromText,
     USB_FE_ALIAS(0x03)},
    // Generic forms.
    {"Path", 0, 0, nullptr, GenericFromText, 0},
    {"HardwarePath", HARDWARE_DEVICE_PATH, 0, nullptr, GenericFromText, HARDWARE_DEVICE_PATH},
    {"AcpiPath", ACPI_DEVICE_PATH, 0, nullptr, GenericFromText, ACPI_DEVICE_PATH},
    {"Msg", MESSAGING_DEVICE_PATH, 0, nullptr, GenericFromText, MESSAGING_DEVICE_PATH},
    {"MediaPath", MEDIA_DEVICE_PATH, 0, nullptr, GenericFromText, MEDIA_DEVICE_PATH},
    {"BbsPath", BBS_DEVICE_PATH, 0, nullptr, GenericFromText, BBS_DEVICE_PATH},
};

}  // namespace

VOID AppendNodeText(TEXT_WRITER *Writer, const EFI_DEVICE_PATH_PROTOCOL *Node,
                    BOOLEAN DisplayOnly) {
  const UINT8 *Bytes = (const UINT8 *)Node;
  UINTN Length = DevicePathNodeLength(Node);
  UINTN Mark = Writer->Length;
  for (const NODE_TEXT_KIND &Kind : kKinds) {
    if (Kind.ToText != nullptr && Kind.Type == Bytes[0] && Kind.SubType == Bytes[1]) {
      if (Kind.ToText(Writer, &Kind, Bytes, Length, DisplayOnly)) {
        return;
      }
      TextWriterTruncate(Writer, Mark);
      break;
    }
  }
  GenericToText(Writer, Bytes, Length);
}

NODE_PARSE_RESULT ParseKeywordNode(TEXT_SPAN Keyword, TEXT_SPAN Arguments,
                                   EFI_DEVICE_PATH_PROTOCOL **Node) {
  *Node = nullptr;
  for (const NODE_TEXT_KIND &Kind : kKinds) {
    if (Kind.Keyword == nullptr || !SpanEquals(Keyword, Kind.Keyword)) {
      continue;
    }
    ARG_READER Args;
    ArgReaderInit(&Args, Arguments);
    NODE_PARSE_RESULT Result = Kind.FromText(&Args, &Kind, Node);
    if (Result == NodeParsed && !ArgReaderDone(&Args)) {
      // Arguments beyond those of the kind: the text is not one of its forms.
      FreePool(*Node);
      *Node = nullptr;
      Result = NodeBadText;
    }
    return Result;
  }
  return NodeUnknownKeyword;
}
