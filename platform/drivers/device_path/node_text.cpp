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

// A node of fixed length whose text is its fields in order; every byte no field covers is zero
// (a node with any of them set is no node of this form: it is written generically).
enum FIELD_FORMAT : UINT8 { FieldHex, FieldDecimal, FieldGuid };

struct NODE_FIELD {
  UINT8 Offset;
  UINT8 Width;  // 1, 2, 4 or 8 bytes, or 16 for a GUID
  FIELD_FORMAT Format;
};

struct FIXED_FORM {
  UINT8 Length;
  UINT8 FieldCount;
  NODE_FIELD Fields[5];
};

struct NODE_TEXT_KIND {
  const CHAR8 *Keyword;
  UINT8 Type;
  UINT8 SubType;
  KIND_TO_TEXT ToText;  // none for keywords that are only read (aliases, generic forms)
  KIND_FROM_TEXT FromText;
  UINT32 Variant;          // what an alias or a generic form fixes (a USB class, a node type)
  const FIXED_FORM *Form;  // for the kinds written and read by their fields alone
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

// ---- Kinds of fixed layout, read and written field by field ----

UINT64 ReadField(const UINT8 *At, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Width; Index++) {
    Value |= (UINT64)At[Index] << (8 * Index);
  }
  return Value;
}

VOID WriteField(UINT8 *At, UINTN Width, UINT64 Value) {
  for (UINTN Index = 0; Index < Width; Index++) {
    At[Index] = (UINT8)(Value >> (8 * Index));
  }
}

// TRUE when every byte after the header that no field of Form covers is zero.
BOOLEAN UncoveredBytesAreZero(const FIXED_FORM *Form, const UINT8 *Node) {
  for (UINTN Offset = kHeaderSize; Offset < Form->Length; Offset++) {
    BOOLEAN Covered = FALSE;
    for (UINTN Index = 0; Index < Form->FieldCount; Index++) {
      const NODE_FIELD &Field = Form->Fields[Index];
      Covered = Covered || (Offset >= Field.Offset && Offset < (UINTN)Field.Offset + Field.Width);
    }
    if (!Covered && Node[Offset] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN FixedToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node,
                    UINTN Length, BOOLEAN) {
  const FIXED_FORM *Form = Kind->Form;
  if (Length != Form->Length || !UncoveredBytesAreZero(Form, Node)) {
    return FALSE;
  }
  Open(Writer, Kind->Keyword);
  for (UINTN Index = 0; Index < Form->FieldCount; Index++) {
    const NODE_FIELD &Field = Form->Fields[Index];
    if (Index != 0) {
      Comma(Writer);
    }
    if (Field.Format == FieldGuid) {
      EFI_GUID Guid;
      CopyMem(&Guid, Node + Field.Offset, sizeof(Guid));
      TextAppendGuid(Writer, &Guid);
    } else if (Field.Format == FieldDecimal) {
      TextAppendDecimal(Writer, ReadField(Node + Field.Offset, Field.Width));
    } else {
      TextAppendHex(Writer, ReadField(Node + Field.Offset, Field.Width));
    }
  }
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT FixedFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                                EFI_DEVICE_PATH_PROTOCOL **Node) {
  const FIXED_FORM *Form = Kind->Form;
  UINT8 Bytes[sizeof(MEMMAP_DEVICE_PATH)];
  static_assert(sizeof(Bytes) >= sizeof(CDROM_DEVICE_PATH), "room for the largest fixed form");
  ZeroMem(Bytes, sizeof(Bytes));
  for (UINTN Index = 0; Index < Form->FieldCount; Index++) {
    const NODE_FIELD &Field = Form->Fields[Index];
    if (Field.Format == FieldGuid) {
      EFI_GUID Guid;
      if (!ParseGuid(ArgNext(Args), &Guid)) {
        return NodeBadText;
      }
      CopyMem(Bytes + Field.Offset, &Guid, sizeof(Guid));
      continue;
    }
    UINT64 Max = Field.Width >= 8 ? kAnyValue : (1ull << (8 * Field.Width)) - 1;
    UINT64 Value = 0;
    if (!Number(Args, Max, &Value)) {
      return NodeBadText;
    }
    WriteField(Bytes + Field.Offset, Field.Width, Value);
  }
  NODE_PARSE_RESULT Result = NewNode(Kind->Type, Kind->SubType, Form->Length, Node);
  if (Result == NodeParsed) {
    CopyMem((UINT8 *)*Node + kHeaderSize, Bytes + kHeaderSize, Form->Length - kHeaderSize);
  }
  return Result;
}

// Text order is field order.
const FIXED_FORM kPciForm = {sizeof(PCI_DEVICE_PATH), 2, {{5, 1, FieldHex}, {4, 1, FieldHex}}};
const FIXED_FORM kMemoryMappedForm = {
    sizeof(MEMMAP_DEVICE_PATH), 3, {{4, 4, FieldHex}, {8, 8, FieldHex}, {16, 8, FieldHex}}};
const FIXED_FORM kControllerForm = {sizeof(CONTROLLER_DEVICE_PATH), 1, {{4, 4, FieldHex}}};
const FIXED_FORM kUsbForm = {sizeof(USB_DEVICE_PATH), 2, {{4, 1, FieldHex}, {5, 1, FieldHex}}};
const FIXED_FORM kUsbClassForm = {
    sizeof(USB_CLASS_DEVICE_PATH),
    5,
    {{4, 2, FieldHex}, {6, 2, FieldHex}, {8, 1, FieldHex}, {9, 1, FieldHex}, {10, 1, FieldHex}}};
const FIXED_FORM kVlanForm = {sizeof(VLAN_DEVICE_PATH), 1, {{4, 2, FieldDecimal}}};
const FIXED_FORM kCdromForm = {
    sizeof(CDROM_DEVICE_PATH), 3, {{4, 4, FieldHex}, {8, 8, FieldHex}, {16, 8, FieldHex}}};
const FIXED_FORM kGuidForm = {sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), 1, {{4, 16, FieldGuid}}};
// The reserved word at 4 stays zero.
const FIXED_FORM kOffsetForm = {
    sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), 2, {{8, 8, FieldHex}, {16, 8, FieldHex}}};

// ---- Vendor nodes ----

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

// IPv4 and IPv6 nodes share one text: remote address, protocol, how the address was set, local
// address, gateway, then the subnet mask (IPv4) or the prefix length (IPv6). The text has no
// place for the ports, so a node with ports set is written generically.
struct IP_FORM {
  UINT8 Length;
  UINT8 AddressSize;
  UINT8 Local;
  UINT8 Remote;
  UINT8 Ports;  // local and remote, 16 bits each
  UINT8 Protocol;
  UINT8 Origin;  // one byte, an index into Origins
  UINT8 Gateway;
  UINT8 Last;  // the mask (an address) or the prefix length (a byte)
  BOOLEAN LastIsAddress;
  UINT8 OriginCount;
  const CHAR8 *Origins[3];
};

const IP_FORM kIpv4Form = {sizeof(IPv4_DEVICE_PATH),
                           4,
                           OFFSET_OF(IPv4_DEVICE_PATH, LocalIpAddress),
                           OFFSET_OF(IPv4_DEVICE_PATH, RemoteIpAddress),
                           OFFSET_OF(IPv4_DEVICE_PATH, LocalPort),
                           OFFSET_OF(IPv4_DEVICE_PATH, Protocol),
                           OFFSET_OF(IPv4_DEVICE_PATH, StaticIpAddress),
                           OFFSET_OF(IPv4_DEVICE_PATH, GatewayIpAddress),
                           OFFSET_OF(IPv4_DEVICE_PATH, SubnetMask),
                           TRUE,
                           2,
                           {"DHCP", "Static", nullptr}};
const IP_FORM kIpv6Form = {sizeof(IPv6_DEVICE_PATH),
                           16,
                           OFFSET_OF(IPv6_DEVICE_PATH, LocalIpAddress),
                           OFFSET_OF(IPv6_DEVICE_PATH, RemoteIpAddress),
                           OFFSET_OF(IPv6_DEVICE_PATH, LocalPort),
                           OFFSET_OF(IPv6_DEVICE_PATH, Protocol),
                           OFFSET_OF(IPv6_DEVICE_PATH, IpAddressOrigin),
                           OFFSET_OF(IPv6_DEVICE_PATH, GatewayIpAddress),
                           OFFSET_OF(IPv6_DEVICE_PATH, PrefixLength),
                           FALSE,
                           3,
                           {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"}};

const IP_FORM *IpFormOf(const NODE_TEXT_KIND *Kind) {
  return Kind->SubType == MSG_IPv4_DP ? &kIpv4Form : &kIpv6Form;
}

VOID AppendAddress(TEXT_WRITER *Writer, const IP_FORM *Form, const UINT8 *Address) {
  if (Form->AddressSize == 4) {
    TextAppendIpv4(Writer, Address);
  } else {
    TextAppendIpv6(Writer, Address);
  }
}

BOOLEAN ReadAddress(TEXT_SPAN Span, const IP_FORM *Form, UINT8 *Address) {
  return Form->AddressSize == 4 ? ParseIpv4(Span, Address) : ParseIpv6(Span, Address);
}

BOOLEAN IpToText(TEXT_WRITER *Writer, const NODE_TEXT_KIND *Kind, const UINT8 *Node, UINTN Length,
                 BOOLEAN DisplayOnly) {
  const IP_FORM *Form = IpFormOf(Kind);
  if (Length != Form->Length) {
    return FALSE;
  }
  UINT8 Origin = Node[Form->Origin];
  if (!DisplayOnly && (!AllZero(Node + Form->Ports, 4) || Origin >= Form->OriginCount)) {
    return FALSE;
  }
  Open(Writer, Kind->Keyword);
  AppendAddress(Writer, Form, Node + Form->Remote);
  if (!DisplayOnly) {
    Comma(Writer);
    AppendNetworkProtocol(Writer, (UINT16)ReadField(Node + Form->Protocol, 2));
    Comma(Writer);
    TextAppendAscii(Writer, Form->Origins[Origin]);
    Comma(Writer);
    AppendAddress(Writer, Form, Node + Form->Local);
    Comma(Writer);
    AppendAddress(Writer, Form, Node + Form->Gateway);
    Comma(Writer);
    if (Form->LastIsAddress) {
      AppendAddress(Writer, Form, Node + Form->Last);
    } else {
      TextAppendDecimal(Writer, Node[Form->Last]);
    }
  }
  Close(Writer);
  return TRUE;
}

NODE_PARSE_RESULT IpFromText(ARG_READER *Args, const NODE_TEXT_KIND *Kind,
                             EFI_DEVICE_PATH_PROTOCOL **Node) {
  const IP_FORM *Form = IpFormOf(Kind);
  UINT8 Bytes[sizeof(IPv6_DEVICE_PATH)];
  ZeroMem(Bytes, sizeof(Bytes));
  UINT16 Protocol = 0;
  if (!ReadAddress(ArgNext(Args), Form, Bytes + Form->Remote) ||
      !ReadNetworkProtocol(ArgNext(Args), &Protocol)) {
    return NodeBadText;
  }
  WriteField(Bytes + Form->Protocol, 2, Protocol);
  // An origin left out is the first one (DHCP for IPv4, static for IPv6).
  TEXT_SPAN Origin = ArgNext(Args);
  UINTN Found = SpanIsEmpty(Origin) ? 0 : Form->OriginCount;
  for (UINTN Index = 0; Index < Form->OriginCount; Index++) {
    if (SpanEquals(Origin, Form->Origins[Index])) {
      Found = Index;
    }
  }
  if (Found == Form->OriginCount || !ReadAddress(ArgNext(Args), Form, Bytes + Form->Local) ||
      !ReadAddress(ArgNext(Args), Form, Bytes + Form->Gateway)) {
    return NodeBadText;
  }
  Bytes[Form->Origin] = (UINT8)Found;
  UINT64 Prefix = 0;
  if (Form->LastIsAddress ? !ReadAddress(ArgNext(Args), Form, Bytes + Form->Last)
                          : !Number(Args, 0xFF, &Prefix)) {
    return NodeBadText;
  }
  if (!Form->LastIsAddress) {
    Bytes[Form->Last] = (UINT8)Prefix;
  }
  NODE_PARSE_RESULT Result = NewNode(Kind->Type, Kind->SubType, Form->Length, Node);
  if (Result == NodeParsed) {
    CopyMem((UINT8 *)*Node + kHeaderSize, Bytes + kHeaderSize, Form->Length - kHeaderSize);
  }
  return Result;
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

// Writers first match by type and subtype; the generic forms after them are only read.
const NODE_TEXT_KIND kKinds[] = {
    {"Pci", HARDWARE_DEVICE_PATH, HW_PCI_DP, FixedToText, FixedFromText, 0, &kPciForm},
    {"MemoryMapped", HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, FixedToText, FixedFromText, 0,
     &kMemoryMappedForm},
    {"VenHw", HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VendorToText, VendorFromText, 0, nullptr},
    {"Ctrl", HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, FixedToText, FixedFromText, 0,
     &kControllerForm},
    {"USB", MESSAGING_DEVICE_PATH, MSG_USB_DP, FixedToText, FixedFromText, 0, &kUsbForm},
    {"UsbClass", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, FixedToText, FixedFromText, 0,
     &kUsbClassForm},
    {"UsbWwid", MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, UsbWwidToText, UsbWwidFromText, 0, nullptr},
    {"MAC", MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacToText, MacFromText, 0, nullptr},
    {"IPv4", MESSAGING_DEVICE_PATH, MSG_IPv4_DP, IpToText, IpFromText, 0, nullptr},
    {"IPv6", MESSAGING_DEVICE_PATH, MSG_IPv6_DP, IpToText, IpFromText, 0, nullptr},
    {"Vlan", MESSAGING_DEVICE_PATH, MSG_VLAN_DP, FixedToText, FixedFromText, 0, &kVlanForm},
    {"VenMsg", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VendorToText, VendorFromText, 0, nullptr},
    {"HD", MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveToText, HardDriveFromText, 0, nullptr},
    {"CDROM", MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, FixedToText, FixedFromText, 0, &kCdromForm},
    {"VenMedia", MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorToText, VendorFromText, 0, nullptr},
    {nullptr, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePathToText, nullptr, 0, nullptr},
    {"FvFile", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FixedToText, FixedFromText, 0, &kGuidForm},
    {"Fv", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FixedToText, FixedFromText, 0, &kGuidForm},
    {"Offset", MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, FixedToText, FixedFromText, 0,
     &kOffsetForm},
    // Generic forms.
    {"Path", 0, 0, nullptr, GenericFromText, 0, nullptr},
    {"HardwarePath", HARDWARE_DEVICE_PATH, 0, nullptr, GenericFromText, HARDWARE_DEVICE_PATH,
     nullptr},
    {"AcpiPath", ACPI_DEVICE_PATH, 0, nullptr, GenericFromText, ACPI_DEVICE_PATH, nullptr},
    {"Msg", MESSAGING_DEVICE_PATH, 0, nullptr, GenericFromText, MESSAGING_DEVICE_PATH, nullptr},
    {"MediaPath", MEDIA_DEVICE_PATH, 0, nullptr, GenericFromText, MEDIA_DEVICE_PATH, nullptr},
    {"BbsPath", BBS_DEVICE_PATH, 0, nullptr, GenericFromText, BBS_DEVICE_PATH, nullptr},
};

// The USB class aliases: UsbAudio(VID,PID,SubClass,Protocol), ..., read as UsbClass nodes.
struct USB_CLASS_ALIAS {
  const CHAR8 *Keyword;
  UINT32 Variant;
};

const USB_CLASS_ALIAS kUsbClassAliases[] = {
    {"UsbAudio", USB_ALIAS(0x01)},
    {"UsbCDCControl", USB_ALIAS(0x02)},
    {"UsbHID", USB_ALIAS(0x03)},
    {"UsbImage", USB_ALIAS(0x06)},
    {"UsbPrinter", USB_ALIAS(0x07)},
    {"UsbMassStorage", USB_ALIAS(0x08)},
    {"UsbHub", USB_ALIAS(0x09)},
    {"UsbCDCData", USB_ALIAS(0x0A)},
    {"UsbSmartCard", USB_ALIAS(0x0B)},
    {"UsbVideo", USB_ALIAS(0x0E)},
    {"UsbDiagnostic", USB_ALIAS(0xDC)},
    {"UsbWireless", USB_ALIAS(0xE0)},
    {"UsbDeviceFirmwareUpdate", USB_FE_ALIAS(0x01)},
    {"UsbIrdaBridge", USB_FE_ALIAS(0x02)},
    {"UsbTestAndMeasurement", USB_FE_ALIAS(0x03)},
};

NODE_PARSE_RESULT ParseKind(const NODE_TEXT_KIND *Kind, TEXT_SPAN Arguments,
                            EFI_DEVICE_PATH_PROTOCOL **Node) {
  ARG_READER Args;
  ArgReaderInit(&Args, Arguments);
  NODE_PARSE_RESULT Result = Kind->FromText(&Args, Kind, Node);
  if (Result == NodeParsed && !ArgReaderDone(&Args)) {
    // Arguments beyond those of the kind: the text is not one of its forms.
    FreePool(*Node);
    *Node = nullptr;
    Result = NodeBadText;
  }
  return Result;
}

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
    if (Kind.Keyword != nullptr && SpanEquals(Keyword, Kind.Keyword)) {
      return ParseKind(&Kind, Arguments, Node);
    }
  }
  for (const USB_CLASS_ALIAS &Alias : kUsbClassAliases) {
    if (SpanEquals(Keyword, Alias.Keyword)) {
      const NODE_TEXT_KIND Kind = {Alias.Keyword, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
                                   nullptr,       UsbClassFromText,      Alias.Variant,
                                   nullptr};
      return ParseKind(&Kind, Arguments, Node);
    }
  }
  return NodeUnknownKeyword;
}
