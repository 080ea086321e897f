// The device-path services: every node kind's text both ways (one table), nodes no own form can
// show exactly falling back to the generic forms and still reading back to the same bytes,
// forms that are only read (aliases, short and decimal spellings), refused texts by reason, the
// display forms, malformed paths, installing only what the firmware lacks, and allocation
// failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lib/device_path.h"
#include "common/lib/pool.h"
#include "platform/core/alloc_sweep.h"
#include "platform/drivers/device_path/device_path_text.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/leak_check.h"
#include "tests/support/static_module.h"

namespace {

using namespace dp_bytes;

// Checks the conversion between device-path bytes and text in both directions, mostly with tables
// that pair node bytes with their exact text. A fixture wraps the two path conversions and checks
// for leaks after each test, while the allocation sweep at the end runs outside it on a model
// handed to its scenario. The GUID here and its text are shared by the tables. Its sixteen bytes
// all differ, so a field in the wrong byte order or place shows up.
const EFI_GUID kVendor = {
    0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
const std::string kVendorText = "E7223039-5836-41E1-B542-D7EC736C5E59";

// Widens one char to one code unit without decoding, which is right only for ASCII text such as
// the tables hold.
std::u16string Wide(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

// Null and the empty string both give "", so a caller that must tell them apart checks the pointer
// itself. A code unit from 0x80 up becomes a question mark, which keeps a comparison from passing
// by truncation.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text != 0; Text++) {
    Out.push_back(*Text < 0x80 ? static_cast<char>(*Text) : '?');
  }
  return Out;
}

// Writes two upper-case digits for each byte, high half first and in memory order, as the generic
// forms do: {0x01, 0xAB} gives "01AB".
std::string Hex(const Bytes &Data) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  for (UINT8 B : Data) {
    Out += Digits[B >> 4];
    Out += Digits[B & 0xF];
  }
  return Out;
}

Bytes Ip(std::initializer_list<UINT8> Octets) {
  return Bytes(Octets);
}

// Gives each test a firmware model and the two path conversions as plain values. The helpers free
// the pool memory the converters return, so tests that call a converter directly must free its
// result themselves.
class DevicePathTextTest : public ::testing::Test {
 protected:
  // The text of a whole path (empty string for none, which no case expects).
  std::string ToText(Bytes Image, BOOLEAN DisplayOnly = FALSE) {
    CHAR16 *Text =
        gPlatformDevicePathToText.ConvertDevicePathToText(AsPath(Image), DisplayOnly, FALSE);
    // A null result is reported here and not left to the comparison, since Narrow would turn it
    // into the same "" that the empty path gives.
    EXPECT_NE(Text, nullptr);
    std::string Out = Narrow(Text);
    FreePool(Text);
    return Out;
  }
  // The bytes of the path read from Text (empty for a refused text).
  Bytes FromText(const std::u16string &Text) {
    EFI_DEVICE_PATH_PROTOCOL *Path =
        gPlatformDevicePathFromText.ConvertTextToDevicePath(Text.c_str());
    Bytes Out = PathImage(Path);
    if (Path != nullptr) {
      // A path that was read must also be well formed by the library's own check, not only equal
      // to the expected bytes.
      EXPECT_TRUE(IsDevicePathValid(Path, 0));
    }
    FreePool(Path);
    return Out;
  }
  // Runs while Model and Binding still exist, so whatever a test has not freed or uninstalled by
  // its end is reported.
  void TearDown() override { EXPECT_EQ(Model.LeakReport(), ""); }

  // Binding is built on Model, so Model has to be declared first: members are constructed in this
  // order and destroyed in reverse.
  FirmwareModel Model;
  StaticModuleBinding Binding{Model};
};

// One node with its header but without an end node, and the text that must be written for it and
// read back into it.
struct RoundTrip {
  const char *Name;
  Bytes Node;
  std::string Text;
};

// Other tests pick rows by position: 0 (pci), 2 (hardware vendor), 4 (controller), 10 (static
// IPv4), 12 (IPv6) and 15 (GPT hard drive). Adding rows at the end keeps those indices right. The
// payloads are in memory order, which is often not the order of the text: {0x02, 0x1F} is function
// then device and reads "Pci(0x1F,0x2)", and the IP nodes store the local address first while
// their text starts with the remote one.
std::vector<RoundTrip> RoundTrips() {
  // The address field is 32 bytes whatever the interface type: 6 used, 26 zero, then the type
  // byte. For type 1 the text shows just the first 6.
  Bytes Mac = Cat({{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Bytes(26, 0), U8(1)});
  Bytes Ipv6Remote = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  Bytes Ipv6Local = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return {
      {"pci", Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x02, 0x1F}), "Pci(0x1F,0x2)"},
      {"memory mapped",
       Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Cat({U32(0xB), U64(0x40100000), U64(0x40100FFF)})),
       "MemoryMapped(0xB,0x40100000,0x40100FFF)"},
      {"hardware vendor", Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, GuidBytes(kVendor)),
       "VenHw(" + kVendorText + ")"},
      {"hardware vendor with data",
       Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Cat({GuidBytes(kVendor), {0x01, 0xAB}})),
       "VenHw(" + kVendorText + ",01AB)"},
      {"controller", Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, U32(3)), "Ctrl(0x3)"},
      {"usb", Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0}), "USB(0x1,0x0)"},
      {"usb class",
       Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Cat({U16(0x1234), U16(0x5678), {8, 6, 0x50}})),
       "UsbClass(0x1234,0x5678,0x8,0x6,0x50)"},
      {"usb class wildcards",
       Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
            Cat({U16(0xFFFF), U16(0xFFFF), {0xFF, 0xFF, 0xFF}})),
       "UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)"},
      {"usb wwid",
       Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
            Cat({U16(0), U16(0x0781), U16(0x5567), Ucs2(u"4C53", false)})),
       "UsbWwid(0x781,0x5567,0x0,\"4C53\")"},
      {"mac", Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac), "MAC(525400123456,0x1)"},
      {"ipv4 static",
       Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP,
            Cat({Ip({192, 168, 1, 10}), Ip({192, 168, 1, 1}), U16(0), U16(0), U16(17), U8(1),
                 Ip({192, 168, 1, 254}), Ip({255, 255, 255, 0})})),
       "IPv4(192.168.1.1,UDP,Static,192.168.1.10,192.168.1.254,255.255.255.0)"},
      {"ipv4 dhcp",
       Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP,
            Cat({Ip({0, 0, 0, 0}), Ip({10, 0, 2, 2}), U16(0), U16(0), U16(6), U8(0),
                 Ip({0, 0, 0, 0}), Ip({0, 0, 0, 0})})),
       "IPv4(10.0.2.2,TCP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"ipv6",
       Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP,
            Cat({Ipv6Local, Ipv6Remote, U16(0), U16(0), U16(17), U8(1), U8(64), Bytes(16, 0)})),
       "IPv6(2001:DB8:0:0:0:0:0:2,UDP,StatelessAutoConfigure,FE80:0:0:0:0:0:0:1,0:0:0:0:0:0:0:0,"
       "64)"},
      {"vlan", Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, U16(100)), "Vlan(100)"},
      {"messaging vendor",
       Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, Cat({GuidBytes(kVendor), {0xFF}})),
       "VenMsg(" + kVendorText + ",FF)"},
      {"hard drive gpt",
       Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
            Cat({U32(1), U64(0x800), U64(0x1000), GuidBytes(kVendor), {2, 2}})),
       "HD(1,GPT," + kVendorText + ",0x800,0x1000)"},
      {"hard drive mbr",
       Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
            Cat({U32(2), U64(0x800), U64(0x1F800), U32(0x4B544F42), Bytes(12, 0), {1, 1}})),
       "HD(2,MBR,0x4B544F42,0x800,0x1F800)"},
      {"cd-rom", Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, Cat({U32(0), U64(0x10), U64(0x20)})),
       "CDROM(0x0,0x10,0x20)"},
      {"media vendor", Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, GuidBytes(kVendor)),
       "VenMedia(" + kVendorText + ")"},
      {"file path", FilePathNode(u"\\EFI\\Image"), "\\EFI\\Image"},
      {"firmware file", Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(kVendor)),
       "FvFile(" + kVendorText + ")"},
      {"firmware volume", Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(kVendor)),
       "Fv(" + kVendorText + ")"},
      {"offset range",
       Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP,
            Cat({U32(0), U64(0x1000), U64(0x1FFF)})),
       "Offset(0x1000,0x1FFF)"},
      // Kinds without an own form here.
      {"scsi (generic messaging)", Node(MESSAGING_DEVICE_PATH, MSG_SCSI_DP, Cat({U16(1), U16(2)})),
       "Msg(0x2,01000200)"},
      {"pc card (generic hardware)", Node(HARDWARE_DEVICE_PATH, HW_PCCARD_DP, {3}),
       "HardwarePath(0x2,03)"},
      {"acpi (generic acpi)", Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({U32(0x0A0341D0), U32(0)})),
       "AcpiPath(0x1,D041030A00000000)"},
      {"bbs (generic bbs)", Node(BBS_DEVICE_PATH, BBS_BBS_DP, Cat({U16(5), U16(0), {0}})),
       "BbsPath(0x1,0500000000)"},
      {"unknown type (generic)", Node(0x06, 0x01, {0xAA}), "Path(0x6,0x1,AA)"},
      {"empty payload (generic)", Node(MEDIA_DEVICE_PATH, 0x20, {}), "MediaPath(0x20)"},
  };
}

TEST_F(DevicePathTextTest, EveryNodeKindReadsBackFromItsText) {
  // Both directions are compared with the table and not just with each other, so matching mistakes
  // in the writer and the reader cannot cancel out.
  for (const RoundTrip &Case : RoundTrips()) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(ToText(Path({Case.Node})), Case.Text);
    EXPECT_EQ(FromText(Wide(Case.Text)), Path({Case.Node}));

    // The buffer holds the node alone with no end node behind it, so the node converter has to
    // stop at the length in the node's header.
    Bytes Node = Case.Node;
    CHAR16 *NodeText =
        gPlatformDevicePathToText.ConvertDeviceNodeToText(AsPath(Node), FALSE, FALSE);
    EXPECT_EQ(Narrow(NodeText), Case.Text);
    FreePool(NodeText);
    std::u16string Text = Wide(Case.Text);
    EFI_DEVICE_PATH_PROTOCOL *Parsed =
        gPlatformDevicePathFromText.ConvertTextToDeviceNode(Text.c_str());
    // The comparison below reads the length from the parsed header, so a null result has to end
    // the test here.
    ASSERT_NE(Parsed, nullptr);
    EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Parsed),
                    reinterpret_cast<UINT8 *>(Parsed) + DevicePathNodeLength(Parsed)),
              Case.Node);
    FreePool(Parsed);
  }
}

// Nodes are joined by a slash and instances by a comma; reading the text must restore the
// end-of-instance node between them.
TEST_F(DevicePathTextTest, WholePathsAndInstances) {
  std::vector<RoundTrip> Kinds = RoundTrips();
  Bytes Vendor = Kinds[2].Node;
  Bytes Disk = Kinds[15].Node;
  Bytes File = FilePathNode(u"\\Image");
  EXPECT_EQ(ToText(Path({Vendor, Disk, File})),
            "VenHw(" + kVendorText + ")/HD(1,GPT," + kVendorText + ",0x800,0x1000)/\\Image");
  EXPECT_EQ(FromText(Wide(ToText(Path({Vendor, Disk, File})))), Path({Vendor, Disk, File}));

  Bytes Two = Cat({Kinds[0].Node, kEndInstance, Kinds[4].Node, kEnd});
  EXPECT_EQ(ToText(Two), "Pci(0x1F,0x2),Ctrl(0x3)");
  EXPECT_EQ(FromText(u"Pci(0x1F,0x2),Ctrl(0x3)"), Two);
  // This works in one direction only: the empty path is written as an empty text, but an empty
  // text is refused when read.
  EXPECT_EQ(ToText(Bytes(kEnd)), "") << "the empty path";
}

// Nodes that their kind's own form cannot show exactly are written generically and still read
// back to the very same bytes.
TEST_F(DevicePathTextTest, NodesNoOwnFormShowsExactlyAreWrittenGenerically) {
  // The remote port is 69, and the IPv4 form has no place for a port, so writing that form would
  // lose it.
  Bytes Ipv4WithPort =
      Cat({Bytes(4, 0), Ip({10, 0, 2, 2}), U16(0), U16(69), U16(17), U8(0), Bytes(8, 0)});
  // The last of the 32 address bytes is 0x22. The MAC form for type 1 shows 6 bytes, so the node
  // would read back with a zero there.
  Bytes MacWithTail = Cat({Bytes(6, 0x11), Bytes(25, 0), U8(0x22), U8(1)});
  // The two closing bytes mark an MBR disk with a 32-bit signature, but all 16 signature bytes are
  // set. The MBR form would show the first four and lose the other twelve.
  Bytes GptInMbr = Cat({U32(1), U64(0), U64(0), GuidBytes(kVendor), {1, 1}});
  // Each payload differs from an own form in one respect: a length the form does not expect, a
  // field it does not show, or characters that would be read as syntax. A slash in a file name,
  // for instance, would split the node in two when read back.
  struct Case {
    const char *Name;
    UINT8 Type;
    UINT8 SubType;
    Bytes Payload;
  } Cases[] = {
      {"pci node one byte long", HARDWARE_DEVICE_PATH, HW_PCI_DP, {2, 0x1F, 0}},
      {"ipv4 with a port", MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4WithPort},
      {"ipv4 flag neither 0 nor 1", MESSAGING_DEVICE_PATH, MSG_IPv4_DP,
       Cat({Bytes(14, 0), U8(7), Bytes(8, 0)})},
      {"mac with bytes past the address", MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacWithTail},
      {"hard drive with a GUID signature in an MBR", MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
       GptInMbr},
      {"file name with a slash", MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Ucs2(u"a/b")},
      {"file name with a comma", MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Ucs2(u"a,b")},
      {"file name with parentheses", MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Ucs2(u"Pci(1,2)")},
      {"file name without terminator", MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Ucs2(u"Image", false)},
      {"file name ending early", MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
       Cat({Ucs2(u"Im"), Ucs2(u"x")})},
      {"empty file name", MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Ucs2(u"")},
      {"serial with a quote", MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
       Cat({Bytes(6, 0), Ucs2(u"a\"b", false)})},
      {"serial of odd length", MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Bytes(7, 0x41)},
      {"offset with reserved bits", MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP,
       Cat({U32(1), U64(0), U64(0)})},
      {"firmware file too long", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
       Cat({GuidBytes(kVendor), {0}})},
  };
  // Indexed by the node's type value, so the order is fixed: 1 is hardware and 5 is BBS. Type 0
  // has no keyword, and a row using it would build a string from null.
  const char *const Keywords[] = {nullptr, "HardwarePath", "AcpiPath",
                                  "Msg",   "MediaPath",    "BbsPath"};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Image = Path({Node(C.Type, C.SubType, C.Payload)});
    // The subtype is written in hex without a leading zero, so values below 16 take one digit and
    // the others two: 0x0B gives "B" and 0x10 gives "10".
    std::string Sub = C.SubType < 16 ? std::string(1, "0123456789ABCDEF"[C.SubType])
                                     : std::string(1, "0123456789ABCDEF"[C.SubType >> 4]) +
                                           "0123456789ABCDEF"[C.SubType & 0xF];
    EXPECT_EQ(ToText(Image),
              std::string(Keywords[C.Type]) + "(0x" + Sub + "," + Hex(C.Payload) + ")");
    // The generic text must restore the very bytes, including payloads that are malformed for
    // their kind.
    EXPECT_EQ(FromText(Wide(ToText(Image))), Image);
  }
}

TEST_F(DevicePathTextTest, FormsThatAreOnlyRead) {
  Bytes Vendor = Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, GuidBytes(kVendor));
  struct Case {
    std::u16string Text;
    Bytes Expected;
  } Cases[] = {
      {u"UsbMassStorage(0x1234,0x5678,0x6,0x50)",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
                  Cat({U16(0x1234), U16(0x5678), {8, 6, 0x50}}))})},
      {u"UsbDeviceFirmwareUpdate(1,2,3)",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Cat({U16(1), U16(2), {0xFE, 1, 3}}))})},
      {u"/VenHw(e7223039-5836-41e1-b542-d7ec736c5e59)/\\Image",
       Path({Vendor, FilePathNode(u"\\Image")})},
      {u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)//\\Image/",
       Path({Vendor, FilePathNode(u"\\Image")})},
      {u"Pci(31,2)", Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {2, 31})})},
      {u"Pci( 0x1F , 2 )", Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {2, 31})})},
      {u"Path(1,1,021F)", Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {2, 31})})},
      {u"IPv4(10.0.2.2)", Path({Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP,
                                     Cat({Bytes(4, 0), Ip({10, 0, 2, 2}), Bytes(15, 0)}))})},
      {u"IPv6(::1)", Path({Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP,
                                Cat({Bytes(16, 0), Bytes(15, 0), {1}, Bytes(24, 0)}))})},
      {u"IPv6(1::)",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Cat({Bytes(16, 0), {0, 1}, Bytes(38, 0)}))})},
      {u"UsbWwid(1,2,3,\"a,b)\")",
       Path({Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
                  Cat({U16(3), U16(1), U16(2), Ucs2(u"a,b)", false)}))})},
      {u"HD(3,MBR,0x1234)",
       Path({Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
                  Cat({U32(3), U64(0), U64(0), U32(0x1234), Bytes(12, 0), {1, 1}}))})},
      {u"Pci(1,2", Path({FilePathNode(u"Pci(1,2")})},
      {u"Unknown(1)", Path({FilePathNode(u"Unknown(1)")})},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Text.begin(), C.Text.end()));
    EXPECT_EQ(FromText(C.Text), C.Expected);
  }
}

TEST_F(DevicePathTextTest, RefusedTextsAreCountedByReason) {
  // As a file name this takes 0x8000 * 2 = 0x10000 bytes even before its terminator and header,
  // while a node's length field ends at 0xFFFF.
  const std::u16string LongName(0x8000, u'a');
  struct Case {
    std::u16string Text;
    // A number too large for its field counts as a spelling error: 0x100 for a PCI device or 65536
    // for a VLAN. Size is for texts whose node or path would grow too long.
    bool Size;  // refused for its size rather than its spelling
  } Cases[] = {
      {u"Pci(0x100,0)", false},
      {u"Pci(1,2,3)", false},
      {u"Pci(1,x)", false},
      {u"VenHw(E7223039-5836-41E1-B542)", false},
      {u"HD(1,GPT,zz,0,0)", false},
      {u"HD(1,MBR,0x100000000)", false},
      {u"IPv4(1.2.3)", false},
      {u"IPv4(1.2.3.256)", false},
      {u"IPv4(1.2.3.4,XYZ)", false},
      {u"IPv4(1.2.3.4,UDP,Maybe)", false},
      {u"IPv6(1::2::3)", false},
      {u"IPv6(1:2:3:4:5:6:7:8:9)", false},
      {u"MAC(123,1)", false},
      {u"Path(0x7F,0xFF)", false},
      {u"Path(1,1,GG)", false},
      {u"Vlan(65536)", false},
      {u"Pci(99999999999999999999,0)", false},
      {u"", false},
      {u"/", false},
      {u"/,/", false},
      {LongName, true},
      {u"Path(1,1," + std::u16string(2 * 0x10000, u'0') + u")", true},
  };
  for (const Case &C : Cases) {
    // At most 40 characters go into the trace, as the two oversized texts would otherwise flood a
    // failure message.
    SCOPED_TRACE(std::string(C.Text.begin(), C.Text.begin() + std::min<size_t>(C.Text.size(), 40)));
    // The counters are running totals, so a copy is taken before the call and differences are
    // compared. One refusal must raise one counter by exactly 1 and leave the other as it was.
    DEVICE_PATH_TEXT_REFUSALS Before = *DevicePathTextRefusals();
    EXPECT_EQ(gPlatformDevicePathFromText.ConvertTextToDevicePath(C.Text.c_str()), nullptr);
    EXPECT_EQ(DevicePathTextRefusals()->Size - Before.Size, C.Size ? 1u : 0u);
    EXPECT_EQ(DevicePathTextRefusals()->Syntax - Before.Syntax, C.Size ? 0u : 1u);
  }
  // A path of many nodes is refused before it grows past what a device path may be.
  std::u16string Many;
  // Each Ctrl node is valid and takes 8 bytes, 4 of header and 4 of payload, so 0x8000 of them
  // come to 0x40000 bytes. Only the total is too long, and it is counted once, not once for each
  // node.
  for (int I = 0; I < 0x8000; I++) {
    Many += u"Ctrl(1)/";
  }
  DEVICE_PATH_TEXT_REFUSALS Before = *DevicePathTextRefusals();
  EXPECT_EQ(gPlatformDevicePathFromText.ConvertTextToDevicePath(Many.c_str()), nullptr);
  EXPECT_EQ(DevicePathTextRefusals()->Size - Before.Size, 1u);
}

// DisplayOnly keeps what identifies the node: the hard drive loses its start and size, and the IP
// nodes keep just the remote address. Such texts no longer hold the whole node and are not read
// back here.
TEST_F(DevicePathTextTest, DisplayFormsLeaveOutDetails) {
  std::vector<RoundTrip> Kinds = RoundTrips();
  EXPECT_EQ(ToText(Path({Kinds[15].Node}), TRUE), "HD(1,GPT," + kVendorText + ")");
  EXPECT_EQ(ToText(Path({Kinds[10].Node}), TRUE), "IPv4(192.168.1.1)");
  EXPECT_EQ(ToText(Path({Kinds[12].Node}), TRUE), "IPv6(2001:DB8:0:0:0:0:0:2)");
  EXPECT_EQ(ToText(Path({Kinds[0].Node}), TRUE), "Pci(0x1F,0x2)") << "no display form";
}

TEST_F(DevicePathTextTest, MalformedPathsAndNodesGiveNoText) {
  // The header claims a length of 2, less than the 4 bytes of the header itself. A proper end node
  // follows, so the bad length alone must cause the refusal.
  Bytes ShortNode = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, 0x7F, 0xFF, 4, 0};
  // No end node: what follows the node is a header of length zero.
  Bytes NoEnd = Cat({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}), {0, 0, 0, 0}});
  // The end node carries one payload byte, which makes its length 5 where an end node has 4.
  Bytes LongEnd = Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {0});
  for (Bytes *Image : {&ShortNode, &NoEnd, &LongEnd}) {
    // Called directly, because the fixture's ToText treats a null result as a failure.
    EXPECT_EQ(gPlatformDevicePathToText.ConvertDevicePathToText(AsPath(*Image), FALSE, FALSE),
              nullptr);
  }
  EXPECT_EQ(gPlatformDevicePathToText.ConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);
  EXPECT_EQ(gPlatformDevicePathToText.ConvertDeviceNodeToText(AsPath(ShortNode), FALSE, FALSE),
            nullptr);
  EXPECT_EQ(gPlatformDevicePathFromText.ConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_EQ(gPlatformDevicePathFromText.ConvertTextToDeviceNode(nullptr), nullptr);
}

TEST_F(DevicePathTextTest, InstallsOnlyWhatTheFirmwareLacks) {
  // A copy has the same functions at another address, so the pointer found later tells which of
  // the two services answered.
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL Theirs = gPlatformDevicePathToText;
  EFI_HANDLE TheirHandle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&TheirHandle, &kEfiDevicePathToTextProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &Theirs),
            EFI_SUCCESS);
  EFI_HANDLE Handle = nullptr;
  UINT32 Installed = 0;
  ASSERT_EQ(DevicePathServicesInstall(&Handle, &Installed), EFI_SUCCESS);
  // The mask has a bit for each service installed by this call; the text writer is missing from it
  // because one was already present.
  EXPECT_EQ(Installed, DEVICE_PATH_SERVICE_FROM_TEXT | DEVICE_PATH_SERVICE_UTILITIES);
  VOID *Found = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiDevicePathToTextProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Theirs) << "the firmware's own service stays in charge";

  // The library wrappers now reach the installed services.
  EFI_DEVICE_PATH_PROTOCOL *Parsed = ConvertTextToDevicePath(u"Vlan(7)");
  EXPECT_EQ(PathImage(Parsed), Path({Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, U16(7))}));
  FreePool(Parsed);

  // Starts as a value other than 0, so the 0 below shows that the call wrote it. The second
  // install finds all the services present and adds none.
  UINT32 Again = 0xFF;
  EXPECT_EQ(DevicePathServicesInstall(&Handle, &Again), EFI_SUCCESS);
  EXPECT_EQ(Again, 0u);
  // The mask from the first install is passed, so just the two services that it added are taken
  // away, and not the firmware's.
  EXPECT_EQ(DevicePathServicesUninstall(Handle, Installed), EFI_SUCCESS);
  EXPECT_NE(gBS->LocateProtocol(&kEfiDevicePathFromTextProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  // Theirs is a local variable, so it has to leave the protocol database before the test returns.
  EXPECT_EQ(
      gBS->UninstallProtocolInterface(TheirHandle, &kEfiDevicePathToTextProtocolGuid, &Theirs),
      EFI_SUCCESS);
}

// A plain TEST and not the fixture, because the scenario receives its model from the sweep and
// binds to that one.
TEST(DevicePathTextSweep, EveryAllocationFailureIsCleanedUp) {
  AllocationSweep Sweep;
  Sweep.Scenario = [](FirmwareModel &M) {
    StaticModuleBinding Binding(M);
    // Spelled exactly as the writer spells it, with 0x prefixes and upper-case hex, because the
    // result is compared with this same text. It holds two instances and several node kinds, so
    // building it takes a number of allocations.
    const CHAR16 *Text =
        u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/USB(0x1,0x0)/"
        u"UsbWwid(0x781,0x5567,0x0,\"4C53\")/HD(1,GPT,E7223039-5836-41E1-B542-"
        u"D7EC736C5E59,0x800,0x1000)/\\EFI\\BOOT\\Image,Pci(0x1,0x2)";
    EFI_DEVICE_PATH_PROTOCOL *Path = gPlatformDevicePathFromText.ConvertTextToDevicePath(Text);
    if (Path == nullptr) {
      // Nothing was returned, so the scenario has nothing to free here; what a failed conversion
      // had already allocated is its own to release.
      return false;
    }
    CHAR16 *Back = gPlatformDevicePathToText.ConvertDevicePathToText(Path, FALSE, FALSE);
    bool Same = Back != nullptr && std::u16string(Back) == std::u16string(Text);
    // Both results are freed whether or not the text matched, so that memory left over comes from
    // the converters and not from the scenario.
    FreePool(Back);
    FreePool(Path);
    return Same;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Keeps the test from passing emptily, as it would if the sweep found hardly any allocation to
  // fail.
  EXPECT_GT(Result.FailurePointsTried, 3u);
}

}  // namespace
