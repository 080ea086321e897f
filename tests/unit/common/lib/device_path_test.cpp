// Device-path utilities over byte images of paths: the validated size of well-formed and
// malformed paths (short nodes, no end, an end of the wrong length), append and duplicate in
// all NULL combinations, new nodes, file paths with and without a device, and the text
// wrappers with and without the firmware's protocols.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/lib/device_path.h"
#include "common/lib/pool.h"
#include "device_path_bytes.h"
#include "fake_firmware.h"

namespace {

// Exercises the library in two ways: the tests up to the random one work on byte images in place,
// and the later ones call code that allocates, so each of them first puts a FakeFirmware behind
// gBS. Built paths are mostly turned back into bytes with Image() and compared whole, so a wrong
// type, length or end node shows as a difference. The caller owns what a builder returns and frees
// it here; where a test then finds LivePool empty, neither a success nor a refusal has kept a
// block. The text conversion test adds recording protocols on top of the same fake.
TEST(LibDevicePathTest, NodeAccessors) {
  Bytes Path = Join({kPci, kEndInstance, kMac, kEnd});
  const EFI_DEVICE_PATH_PROTOCOL *First = AsPath(Path);
  EXPECT_EQ(DevicePathType(First), HARDWARE_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(First), HW_PCI_DP);
  EXPECT_EQ(DevicePathNodeLength(First), 6u);
  const EFI_DEVICE_PATH_PROTOCOL *Second = NextDevicePathNode(First);
  // kPci is a 4-byte header and 2 bytes of payload, so the next node starts at offset 6.
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(Second), Path.data() + 6);
  // Both kinds of end share the type 0x7F and differ in the subtype: 0x01 closes one instance,
  // 0xFF the whole path. A walk that stopped on the type alone would miss the instances that
  // follow.
  EXPECT_TRUE(IsDevicePathEndType(Second));
  EXPECT_TRUE(IsDevicePathEndInstance(Second));
  EXPECT_FALSE(IsDevicePathEnd(Second));
  const EFI_DEVICE_PATH_PROTOCOL *Third = NextDevicePathNode(Second);
  EXPECT_EQ(DevicePathNodeLength(Third), 37u) << "two-byte little-endian length";
  const EFI_DEVICE_PATH_PROTOCOL *Last = NextDevicePathNode(Third);
  EXPECT_TRUE(IsDevicePathEnd(Last));
  EXPECT_FALSE(IsDevicePathEndInstance(Last));
  EXPECT_FALSE(IsDevicePathEndType(First));

  Bytes Scratch(8, 0xCC);
  // A stored length is echoed back, which leaves 0 free to mean a refusal. The low byte goes
  // first, so 0x1234 becomes 0x34 in byte 2 and 0x12 in byte 3.
  EXPECT_EQ(SetDevicePathNodeLength(Scratch.data(), 0x1234), 0x1234);
  EXPECT_EQ(Scratch[2], 0x34);
  EXPECT_EQ(Scratch[3], 0x12);
  EXPECT_EQ(SetDevicePathNodeLength(Scratch.data(), 3), 0) << "shorter than a header";
  EXPECT_EQ(SetDevicePathNodeLength(Scratch.data(), 0x10000), 0) << "does not fit 16 bits";
  EXPECT_EQ(Scratch[3], 0x12) << "refused lengths leave the header alone";
  SetDevicePathEndNode(Scratch.data());
  EXPECT_EQ(Bytes(Scratch.begin(), Scratch.begin() + 4), kEnd);
}

TEST(LibDevicePathTest, SizeOfWellFormedAndMalformedPaths) {
  struct CASE {
    const char *Name;
    Bytes Path;
    UINTN Size;
  };
  // 0xFFFF is the most the two length bytes can hold; the header takes 4 of it, which leaves
  // 0xFFFB for the payload.
  Bytes Big = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Bytes(0xFFFF - 4, 0));
  // Sizes count every node and every end, so the multi-instance case is 6 + 4 + 37 + 4 = 51. An
  // end node alone already takes 4 bytes, so 0 can't be a real size and marks a malformed path. A
  // node of length 0 would hold a walk in place, one of length 3 would start the next node inside
  // its own header, and an end node has to be exactly 4 bytes long.
  std::vector<CASE> Cases = {
      {"end only", kEnd, 4},
      {"one node", Join({kPci, kEnd}), 10},
      {"multi-instance", Join({kPci, kEndInstance, kMac, kEnd}), 51},
      {"largest node", Join({Big, kEnd}), 0xFFFF + 4},
      {"node length 0", Join({Bytes{1, 1, 0, 0}, kEnd}), 0},
      {"node length 3", Join({Bytes{1, 1, 3, 0, 0, 0, 0, 0}, kEnd}), 0},
      {"end node of length 8", Join({kPci, Bytes{0x7F, 0xFF, 8, 0, 0, 0, 0, 0}}), 0},
      {"end node of length 0", Join({kPci, Bytes{0x7F, 0xFF, 0, 0}}), 0},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(GetDevicePathSize(AsPath(Case.Path)), Case.Size) << Case.Name;
    // A limit of 0 means that the caller sets none, not that no bytes are allowed: the 10-byte
    // path is valid with it. The verdict must then match the size, valid exactly when the size
    // isn't 0.
    EXPECT_EQ(IsDevicePathValid(AsPath(Case.Path), 0), Case.Size != 0 ? TRUE : FALSE) << Case.Name;
  }
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
}

TEST(LibDevicePathTest, PathWithoutEndStopsAtTheLimit) {
  // Nodes of the largest length, with no end node anywhere: the walk must give up once it has
  // gone MAX_DEVICE_PATH_SIZE bytes, not run on.
  std::vector<UINT8> Memory(MAX_DEVICE_PATH_SIZE + 3 * 0xFFFF, 0);
  // Each header sits where the previous node's length leads, so every step of the walk finds
  // another well-formed node and only the limit can stop it.
  for (UINTN Offset = 0; Offset + 4 <= Memory.size(); Offset += 0xFFFF) {
    Memory[Offset] = MEDIA_DEVICE_PATH;
    Memory[Offset + 1] = MEDIA_VENDOR_DP;
    Memory[Offset + 2] = 0xFF;
    Memory[Offset + 3] = 0xFF;
  }
  EXPECT_EQ(GetDevicePathSize(AsPath(Memory)), 0u);

  // A limit tighter than the path is honoured.
  Bytes Path = Join({kPci, kMac, kEnd});
  EXPECT_TRUE(IsDevicePathValid(AsPath(Path), Path.size()));
  // The path is 6 + 37 + 4 = 47 bytes. With 46 the end node loses its last byte; with 8, only 2
  // bytes remain after the first node, too few for the next header.
  EXPECT_FALSE(IsDevicePathValid(AsPath(Path), Path.size() - 1));
  EXPECT_FALSE(IsDevicePathValid(AsPath(Path), 8)) << "the second node crosses the limit";
  EXPECT_FALSE(IsDevicePathValid(AsPath(Path), 2)) << "not even a header fits";
}

TEST(LibDevicePathTest, RandomBytesNeverReadPastTheLimit) {
  // Paths arrive from boot options and other drivers. Generated paths with corrupted lengths,
  // bad or missing end nodes and truncations, each in a heap block of exactly its size: under
  // the sanitizer build any read past the limit is caught; everywhere the verdicts must agree.
  std::mt19937 Random(20261223);
  int Valid = 0;
  for (int Round = 0; Round < 5000; Round++) {
    Bytes Blob;
    // Zero to three nodes of 4 to 11 bytes, with types 1 to 5, so the type of an end node is never
    // drawn here; ends come from the switch below or from a corrupted length that lands on bytes
    // looking like one.
    for (UINT32 Nodes = Random() % 4; Nodes > 0; Nodes--) {
      UINT32 Length = 4 + Random() % 8;
      Bytes One = {static_cast<UINT8>(1 + Random() % 5), static_cast<UINT8>(Random()),
                   static_cast<UINT8>(Length), 0};
      if (Random() % 8 == 0) {
        One[2] = static_cast<UINT8>(Random() % 13);  // too short, or longer than the node
      }
      if (Random() % 16 == 0) {
        One[3] = static_cast<UINT8>(Random());  // a huge length
      }
      for (UINT32 Index = 4; Index < Length; Index++)
        One.push_back(static_cast<UINT8>(Random()));
      Blob.insert(Blob.end(), One.begin(), One.end());
    }
    // Four rounds in six get a proper end, so that enough paths stay valid. Case 0 draws an end
    // length from 0 to 8, of which only 4 is well-formed.
    switch (Random() % 6) {
      case 0:
        Blob.insert(Blob.end(), {0x7F, 0xFF, static_cast<UINT8>(Random() % 9), 0});
        break;
      case 1:
        Blob.insert(Blob.end(), {0x7F, 0x01, 4, 0});  // an instance end and nothing after
        break;
      default:
        Blob.insert(Blob.end(), kEnd.begin(), kEnd.end());
        break;
    }
    // A cut may fall anywhere, inside a header too, and may leave nothing at all.
    if (Random() % 5 == 0) {
      Blob.resize(Random() % (Blob.size() + 1));
    }
    UINTN Size = Blob.size();
    // The vector can own more memory than its size, which would hide a short overrun from the
    // sanitizer; this block ends right after the last byte. An empty blob still gets one byte, but
    // is never walked.
    std::unique_ptr<UINT8[]> Exact(new UINT8[Size == 0 ? 1 : Size]);
    if (Size != 0) {
      std::memcpy(Exact.get(), Blob.data(), Size);
    }
    const EFI_DEVICE_PATH_PROTOCOL *Path =
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Exact.get());
    // An empty blob has to be skipped before the call, because a limit of 0 would lift the limit
    // instead of forbidding every read.
    if (Size == 0 || !IsDevicePathValid(Path, Size)) {
      continue;
    }
    // This call takes no limit, so it may only follow the check above, which has already found an
    // end node within Size bytes.
    UINTN PathSize = GetDevicePathSize(Path);
    ASSERT_GE(PathSize, 4u);
    ASSERT_LE(PathSize, Size);
    // The reported size must be the tightest limit that still passes, one byte less must fail, and
    // the 4 bytes before it must be the final end. PathSize is at least 4, so PathSize - 1 can't
    // turn into the special limit 0.
    EXPECT_TRUE(IsDevicePathValid(Path, PathSize));
    EXPECT_FALSE(IsDevicePathValid(Path, PathSize - 1));
    EXPECT_TRUE(IsDevicePathEnd(Exact.get() + PathSize - 4));
    Valid++;
  }
  // Without this, a validator that refused everything would skip all the checks in the loop and
  // pass.
  EXPECT_GT(Valid, 100) << "the generator must produce well-formed paths too";
}

TEST(LibDevicePathTest, DuplicateAndAppend) {
  FakeFirmware Firmware;
  Bytes A = Join({kPci, kEnd});
  Bytes B = Join({kMac, kEnd});

  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(AsPath(A));
  ASSERT_NE(Copy, nullptr);
  // The copy must be a block of its own, since it is handed to FreePool while A is a vector's
  // memory.
  EXPECT_NE(Copy, AsPath(A));
  EXPECT_EQ(Image(Copy), A);
  FreePool(Copy);

  struct CASE {
    const char *Name;
    const Bytes *First;
    const Bytes *Second;
    Bytes Expect;
  };
  // The first path's end node is dropped when a second follows, so the end-only first path leaves
  // just B. With neither path the result is still a path, a lone end node, so NULL is left to mean
  // failure.
  const CASE Cases[] = {
      {"both", &A, &B, Join({kPci, kMac, kEnd})},
      {"first only", &A, nullptr, A},
      {"second only", nullptr, &B, B},
      {"neither", nullptr, nullptr, kEnd},
      {"end-only first", &kEnd, &B, B},
  };
  for (const CASE &Case : Cases) {
    EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(
        Case.First ? AsPath(*Case.First) : nullptr, Case.Second ? AsPath(*Case.Second) : nullptr);
    ASSERT_NE(Result, nullptr) << Case.Name;
    EXPECT_EQ(Image(Result), Case.Expect) << Case.Name;
    FreePool(Result);
  }

  // A node length of 2 is below the header size. Either operand being malformed refuses the whole
  // append.
  Bytes Broken = Join({Bytes{1, 1, 2, 0}, kEnd});
  EXPECT_EQ(AppendDevicePath(AsPath(A), AsPath(Broken)), nullptr);
  EXPECT_EQ(AppendDevicePath(AsPath(Broken), AsPath(A)), nullptr);
  EXPECT_EQ(DuplicateDevicePath(AsPath(Broken)), nullptr);
  // Index 0 fails the very next allocation; the counter then falls to -1, which switches the
  // failure off again.
  Firmware.FailAllocation = 0;
  EXPECT_EQ(AppendDevicePath(AsPath(A), AsPath(B)), nullptr);
  EXPECT_TRUE(Firmware.LivePool.empty());
}

TEST(LibDevicePathTest, AppendNode) {
  FakeFirmware Firmware;
  Bytes A = Join({kPci, kEnd});
  struct CASE {
    const char *Name;
    const Bytes *Path;
    const Bytes *Node;
    Bytes Expect;
  };
  // A node is passed bare, without an end of its own, and the result gets one: 6 + 37 + 4 = 47
  // bytes in the first case.
  const CASE Cases[] = {
      {"path and node", &A, &kMac, Join({kPci, kMac, kEnd})},
      {"node only", nullptr, &kMac, Join({kMac, kEnd})},
      {"path only", &A, nullptr, A},
      {"neither", nullptr, nullptr, kEnd},
  };
  for (const CASE &Case : Cases) {
    EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePathNode(
        Case.Path ? AsPath(*Case.Path) : nullptr, Case.Node ? AsPath(*Case.Node) : nullptr);
    ASSERT_NE(Result, nullptr) << Case.Name;
    EXPECT_EQ(Image(Result), Case.Expect) << Case.Name;
    FreePool(Result);
  }
  Bytes ShortNode = {1, 1, 1, 0};
  EXPECT_EQ(AppendDevicePathNode(AsPath(A), AsPath(ShortNode)), nullptr);
  EXPECT_TRUE(Firmware.LivePool.empty());
}

// Every path built here is one that the walks accept again: a result above
// MAX_DEVICE_PATH_SIZE is refused rather than handed out as a path that measures as malformed.
TEST(LibDevicePathTest, AppendedPathsStayWithinTheLimit) {
  FakeFirmware Firmware;
  // Sizes are chosen so that each builder lands exactly on the limit. Joining paths drops one end:
  // 0x10003 + 0x10001 - 4 = 0x20000. Adding a node keeps the one end: 0x10003 + 0xFFFD = 0x20000.
  const Bytes Big = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Bytes(0xFFFF - 4, 0));
  const Bytes Rest = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Bytes(0xFFFD - 4, 0));
  const Bytes BigPath = Join({Big, kEnd});  // 0x10003 bytes
  const Bytes RestPath = Join({Rest, kEnd});
  // Joining instances keeps both ends, as the first one turns into an instance end, so the second
  // path must be 4 bytes shorter than RestPath: 0x10003 + 0xFFFD = 0x20000.
  const Bytes RestInstance = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Bytes(0xFFF9 - 4, 0));
  const Bytes RestInstancePath = Join({RestInstance, kEnd});  // 0xFFFD bytes
  struct CASE {
    const char *Name;
    // The three builders share this signature, so one table can drive them all.
    EFI_DEVICE_PATH_PROTOCOL *(*Append)(const EFI_DEVICE_PATH_PROTOCOL *,
                                        const EFI_DEVICE_PATH_PROTOCOL *);
    const Bytes *First;
    const Bytes *Second;
    UINTN Size;  // of the result; 0: refused
  };
  const CASE Cases[] = {
      {"paths up to the limit", AppendDevicePath, &BigPath, &RestPath, MAX_DEVICE_PATH_SIZE},
      {"paths past the limit", AppendDevicePath, &BigPath, &BigPath, 0},
      {"node up to the limit", AppendDevicePathNode, &BigPath, &Rest, MAX_DEVICE_PATH_SIZE},
      {"node past the limit", AppendDevicePathNode, &BigPath, &Big, 0},
      {"instance up to the limit", AppendDevicePathInstance, &BigPath, &RestInstancePath,
       MAX_DEVICE_PATH_SIZE},
      {"instance past the limit", AppendDevicePathInstance, &BigPath, &BigPath, 0},
  };
  for (const CASE &Case : Cases) {
    EFI_DEVICE_PATH_PROTOCOL *Result = Case.Append(AsPath(*Case.First), AsPath(*Case.Second));
    if (Case.Size == 0) {
      EXPECT_EQ(Result, nullptr) << Case.Name << ": built a path of "
                                 << (Result ? GetDevicePathSize(Result) : 0) << " bytes";
    } else {
      ASSERT_NE(Result, nullptr) << Case.Name;
      EXPECT_EQ(GetDevicePathSize(Result), Case.Size) << Case.Name;
    }
    FreePool(Result);
  }
  EXPECT_TRUE(Firmware.LivePool.empty());
}

TEST(LibDevicePathTest, Instances) {
  FakeFirmware Firmware;
  Bytes A = Join({kPci, kEnd});
  Bytes B = Join({kMac, kEnd});
  EFI_DEVICE_PATH_PROTOCOL *Two = AppendDevicePathInstance(AsPath(A), AsPath(B));
  ASSERT_NE(Two, nullptr);
  EXPECT_EQ(Image(Two), Join({kPci, kEndInstance, kMac, kEnd}));
  EXPECT_TRUE(IsDevicePathMultiInstance(Two));
  EXPECT_FALSE(IsDevicePathMultiInstance(AsPath(A)));
  EXPECT_FALSE(IsDevicePathMultiInstance(nullptr));

  // Walk the instances: each comes back as a path of its own.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Two;
  UINTN Size = 0;
  EFI_DEVICE_PATH_PROTOCOL *First = GetNextDevicePathInstance(&Cursor, &Size);
  ASSERT_NE(First, nullptr);
  // The instance end is replaced by a full end in the copy, so the first instance equals A byte
  // for byte, and Size counts that end: 6 + 4 = 10.
  EXPECT_EQ(Image(First), A);
  EXPECT_EQ(Size, A.size());
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Cursor), reinterpret_cast<UINT8 *>(Two) + 10);
  EFI_DEVICE_PATH_PROTOCOL *Second = GetNextDevicePathInstance(&Cursor, &Size);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Image(Second), B);
  EXPECT_EQ(Cursor, nullptr) << "the last instance ends the walk";
  // A cursor that is already NULL gives NULL and a size of 0, so a loop may simply call until
  // nothing comes back.
  EXPECT_EQ(GetNextDevicePathInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Size, 0u);
  FreePool(First);
  FreePool(Second);

  EFI_DEVICE_PATH_PROTOCOL *OnlyB = AppendDevicePathInstance(nullptr, AsPath(B));
  ASSERT_NE(OnlyB, nullptr);
  EXPECT_EQ(Image(OnlyB), B);
  FreePool(OnlyB);

  Bytes Broken = Join({Bytes{1, 1, 2, 0}, kEnd});
  EFI_DEVICE_PATH_PROTOCOL *Bad = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(Broken));
  EXPECT_EQ(GetNextDevicePathInstance(&Bad, &Size), nullptr);
  // The cursor is cleared on malformed input too, which keeps a caller looping on it from trying
  // the same path again.
  EXPECT_EQ(Bad, nullptr);
  EXPECT_EQ(AppendDevicePathInstance(AsPath(A), AsPath(Broken)), nullptr);
  FreePool(Two);
  EXPECT_TRUE(Firmware.LivePool.empty());
}

TEST(LibDevicePathTest, CreateNode) {
  FakeFirmware Firmware;
  EFI_DEVICE_PATH_PROTOCOL *Node = CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 27);
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(Node->Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Node->SubType, MSG_IPv4_DP);
  EXPECT_EQ(DevicePathNodeLength(Node), 27u);
  // Of the 27 bytes, 4 are the header and 23 the body. The fake fills fresh pool with 0xAB, so
  // zeros here can only come from the library.
  const UINT8 *Body = reinterpret_cast<const UINT8 *>(Node) + 4;
  for (UINTN Index = 0; Index < 23; Index++) {
    ASSERT_EQ(Body[Index], 0) << "body byte " << Index << " not zeroed";
  }
  FreePool(Node);
  EXPECT_EQ(CreateDeviceNode(1, 1, 3), nullptr);
  Firmware.FailAllocation = 0;
  EXPECT_EQ(CreateDeviceNode(1, 1, 8), nullptr);
}

TEST(LibDevicePathTest, FilePathWithAndWithoutDevice) {
  FakeFirmware Firmware;
  Bytes DevicePath = Join({kPci, kEnd});
  // The fake compares handles by address alone, so the address of any local variable serves as a
  // distinct one.
  int Device = 0;
  Firmware.AddProtocol(&Device, kEfiDevicePathProtocolGuid, DevicePath.data());

  // The result is the installed interface itself, not a copy, so a caller must not free it.
  EXPECT_EQ(DevicePathFromHandle(&Device), AsPath(DevicePath));
  int Bare = 0;
  EXPECT_EQ(DevicePathFromHandle(&Bare), nullptr);
  EXPECT_EQ(DevicePathFromHandle(nullptr), nullptr);

  // "\a.efi": 7 characters with the terminator, 14 bytes, in a node of 18.
  Bytes FileNode = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 18, 0};
  // Characters are stored as UTF-16 with the low byte first. The loop doesn't visit the
  // terminator, which is added after it as two zero bytes.
  for (char16_t Char : std::u16string(u"\\a.efi")) {
    FileNode.push_back(static_cast<UINT8>(Char));
    FileNode.push_back(static_cast<UINT8>(Char >> 8));
  }
  FileNode.push_back(0);
  FileNode.push_back(0);

  EFI_DEVICE_PATH_PROTOCOL *Full = FileDevicePath(&Device, u"\\a.efi");
  ASSERT_NE(Full, nullptr);
  EXPECT_EQ(Image(Full), Join({kPci, FileNode, kEnd}));
  FreePool(Full);

  EFI_DEVICE_PATH_PROTOCOL *Alone = FileDevicePath(nullptr, u"\\a.efi");
  ASSERT_NE(Alone, nullptr);
  EXPECT_EQ(Image(Alone), Join({FileNode, kEnd}));
  FreePool(Alone);

  EFI_DEVICE_PATH_PROTOCOL *NoPath = FileDevicePath(&Bare, u"\\a.efi");
  ASSERT_NE(NoPath, nullptr);
  EXPECT_EQ(Image(NoPath), Join({FileNode, kEnd})) << "a device without a path adds nothing";
  FreePool(NoPath);

  EXPECT_EQ(FileDevicePath(&Device, nullptr), nullptr);
  // A name whose node would exceed 0xFFFF bytes is refused.
  std::u16string Long(0x7FFD, u'x');  // 4 + 0x7FFE * 2 = 0x10000
  EXPECT_EQ(FileDevicePath(nullptr, Long.c_str()), nullptr);
  // A header of 4 plus two bytes per character is always even, so 0xFFFE is the largest file node
  // that can exist under the 0xFFFF limit.
  std::u16string Longest(0x7FFC, u'x');  // 4 + 0x7FFD * 2 = 0xFFFE
  EFI_DEVICE_PATH_PROTOCOL *Edge = FileDevicePath(nullptr, Longest.c_str());
  ASSERT_NE(Edge, nullptr);
  EXPECT_EQ(DevicePathNodeLength(Edge), 0xFFFEu);
  FreePool(Edge);

  Firmware.FailAllocation = 1;  // the node is made, the joined path is not
  EXPECT_EQ(FileDevicePath(&Device, u"\\a.efi"), nullptr);
  EXPECT_TRUE(Firmware.LivePool.empty()) << "the temporary node is freed on failure";
}

// Stand-ins for the firmware's text protocols: record what they are given and answer with a
// pool buffer, as the real ones do.
struct TEXT_CALLS {
  const EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // The value 2 is neither TRUE nor FALSE, so a flag that was never passed can't be mistaken for
  // one that was.
  BOOLEAN DisplayOnly = 2;
  BOOLEAN AllowShortcuts = 2;
  const CHAR16 *Text = nullptr;
};
TEXT_CALLS gCalls;

CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly,
                          BOOLEAN AllowShortcuts) {
  gCalls.Path = Path;
  gCalls.DisplayOnly = DisplayOnly;
  gCalls.AllowShortcuts = AllowShortcuts;
  // sizeof counts the terminator: 14 characters, 28 bytes. The caller owns the buffer and frees
  // it.
  return static_cast<CHAR16 *>(AllocateCopyPool(sizeof(u"Pci(0x1F,0x0)"), u"Pci(0x1F,0x0)"));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPath(const CHAR16 *Text) {
  gCalls.Text = Text;
  // The answer is the same for any text; only the pointer that arrives and the ownership of the
  // result are under test.
  return DuplicateDevicePath(AsPath(kEnd));
}

TEST(LibDevicePathTest, TextConversionGoesThroughTheProtocols) {
  FakeFirmware Firmware;
  Bytes Path = Join({kPci, kEnd});
  EXPECT_EQ(ConvertDevicePathToText(AsPath(Path), FALSE, TRUE), nullptr) << "no protocol yet";
  EXPECT_EQ(ConvertTextToDevicePath(u"Pci(0x1F,0x0)"), nullptr);

  // Each protocol has one member for a single node and one for a whole path; both slots get the
  // same function.
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL To = {PathToText, PathToText};
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL From = {TextToPath, TextToPath};
  // The conversions find their protocol without a handle, so none is needed here. The fake keeps
  // the pointer, so To must outlive the calls.
  Firmware.AddProtocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &To);
  Firmware.AddProtocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &From);

  gCalls = {};
  CHAR16 *Text = ConvertDevicePathToText(AsPath(Path), FALSE, TRUE);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"Pci(0x1F,0x0)");
  EXPECT_EQ(gCalls.Path, AsPath(Path));
  EXPECT_EQ(gCalls.DisplayOnly, FALSE);
  EXPECT_EQ(gCalls.AllowShortcuts, TRUE);
  FreePool(Text);

  const CHAR16 *Input = u"Pci(0x1F,0x0)";
  EFI_DEVICE_PATH_PROTOCOL *Parsed = ConvertTextToDevicePath(Input);
  ASSERT_NE(Parsed, nullptr);
  // Compares pointers, not characters: the caller's string is passed on as it is.
  EXPECT_EQ(gCalls.Text, Input);
  FreePool(Parsed);

  // Malformed input never reaches the protocol.
  gCalls = {};
  Bytes Broken = {1, 1, 0, 0};
  EXPECT_EQ(ConvertDevicePathToText(AsPath(Broken), TRUE, TRUE), nullptr);
  EXPECT_EQ(ConvertDeviceNodeToText(AsPath(Broken), TRUE, TRUE), nullptr);
  EXPECT_EQ(gCalls.Path, nullptr);
  EXPECT_EQ(ConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_TRUE(Firmware.LivePool.empty());
}

}  // namespace
