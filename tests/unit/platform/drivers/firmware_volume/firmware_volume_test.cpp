// The firmware-volume protocol over built images: files read whole or by section (the volume
// allocating, or into the caller's buffer with the cut and its warning), the files listed in
// turn by type, both erase polarities and the large files of FFS3; damaged images (one table)
// are refused at install or have their damaged part passed over, never read past.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/core/memory.h"
#include "platform/drivers/firmware_volume/firmware_volume.h"
#include "tests/support/firmware_volume_builder.h"
#include "tests/support/leak_check.h"
#include "tests/support/static_module.h"

namespace {

using Bytes = std::vector<UINT8>;

// The names differ in their last byte alone. The listing test relies on this and reads N back from
// Data4[7].
EFI_GUID FileName(UINT8 N) {
  return {0x0F1E2D3C, 0x4B5A, 0x4968, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, N}};
}

// Seven bytes, so with its 4-byte section header the section is 11 bytes long. Sections start on
// 4-byte boundaries, and a reader has to step over one byte of padding to find the next one at 12.
const Bytes kPe32 = {'M', 'Z', 1, 2, 3, 4, 5};
// Two UTF-16 characters and their terminator, low byte first.
const Bytes kUi = {'n', 0, 'm', 0, 0, 0};
const Bytes kRaw = {9, 8, 7, 6, 5, 4, 3, 2, 1};

// The three files behind most tests. File 1 has four sections, two of them of the same type so
// that instances can be told apart; file 2 is raw; file 3 carries a real data checksum. The order
// matters, because the damage table picks files through Layout.FileOffsets[0] to [2].
std::vector<FvFileSpec> Files() {
  FvFileSpec Checked =
      SectionedFile(FileName(3), EFI_FV_FILETYPE_DRIVER, {{EFI_SECTION_PE32, {7, 7}}});
  Checked.DataChecksum = true;
  return {
      SectionedFile(FileName(1), EFI_FV_FILETYPE_APPLICATION,
                    {{EFI_SECTION_USER_INTERFACE, kUi},
                     {EFI_SECTION_PE32, kPe32},
                     {EFI_SECTION_RAW, {1}},
                     {EFI_SECTION_RAW, {2, 2}}}),
      RawFile(FileName(2), kRaw),
      Checked,
  };
}

class FirmwareVolumeTest : public ::testing::Test {
 protected:
  // Installed holds just the volumes that were accepted. They are removed before the leak report,
  // which would otherwise count what they still hold.
  void TearDown() override {
    for (EFI_HANDLE Handle : Installed) {
      EXPECT_EQ(FirmwareVolumeUninstall(Handle), EFI_SUCCESS);
    }
    EXPECT_EQ(Model.LeakReport(), "");
  }
  // Returns null when the volume is refused, which the damage table expects for some images.
  // Callers pass temporaries that are gone after the statement, so the later reads in these tests
  // count on the volume not needing Image any more.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Install(const Bytes &Image, EFI_HANDLE *Out = nullptr) {
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(FirmwareVolumeInstall(Image.data(), Image.size(), nullptr, &Handle))) {
      return nullptr;
    }
    Installed.push_back(Handle);
    if (Out != nullptr) {
      *Out = Handle;
    }
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    gBS->HandleProtocol(Handle, &kEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv);
    return Fv;
  }
  // A section read with the volume allocating (empty when refused with *Status).
  Bytes Section(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, UINT8 File, EFI_SECTION_TYPE Type,
                UINTN Instance, EFI_STATUS *Status) {
    // A null buffer pointer asks ReadSection to allocate. The result then belongs to the caller,
    // so it is copied out and given back with FreePool; without that, the leak report in TearDown
    // would not be empty.
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    UINT32 Auth = 0;
    EFI_GUID Name = FileName(File);
    *Status = Fv->ReadSection(Fv, &Name, Type, Instance, &Buffer, &Size, &Auth);
    if (EFI_ERROR(*Status)) {
      return {};
    }
    Bytes Out(static_cast<UINT8 *>(Buffer), static_cast<UINT8 *>(Buffer) + Size);
    FreePool(Buffer);
    return Out;
  }

  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "PlatformSupport"};
  std::vector<EFI_HANDLE> Installed;
};

TEST_F(FirmwareVolumeTest, FilesAndSectionsReadBack) {
  // The first volume stays installed while the second is read, so the same file names exist twice;
  // each read goes through its own protocol pointer.
  for (bool Polarity : {true, false}) {
    SCOPED_TRACE(Polarity ? "erased reads ones" : "erased reads zeros");
    FvOptions Options;
    Options.ErasePolarity = Polarity;
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Install(BuildFirmwareVolume(Files(), Options));
    ASSERT_NE(Fv, nullptr);
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_EQ(Section(Fv, 1, EFI_SECTION_PE32, 0, &Status), kPe32);
    EXPECT_EQ(Section(Fv, 1, EFI_SECTION_USER_INTERFACE, 0, &Status), kUi);
    EXPECT_EQ(Section(Fv, 1, EFI_SECTION_RAW, 1, &Status), (Bytes{2, 2})) << "the second instance";
    // Instances count from zero and file 1 has two raw sections, so index 2 is the first one
    // missing.
    EXPECT_TRUE(Section(Fv, 1, EFI_SECTION_RAW, 2, &Status).empty());
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    Section(Fv, 2, EFI_SECTION_PE32, 0, &Status);
    EXPECT_EQ(Status, EFI_NOT_FOUND) << "a raw file has no sections";
    EXPECT_EQ(Section(Fv, 3, EFI_SECTION_PE32, 0, &Status), (Bytes{7, 7})) << "data checksum holds";
    Section(Fv, 9, EFI_SECTION_PE32, 0, &Status);
    EXPECT_EQ(Status, EFI_NOT_FOUND);

    // The whole file: its size first, then into a buffer of that size.
    EFI_GUID Name = FileName(2);
    UINTN Size = 0;
    EFI_FV_FILETYPE Type = 0;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINT32 Auth = 0;
    // With no buffer given, the call reports size and type without copying data.
    ASSERT_EQ(Fv->ReadFile(Fv, &Name, nullptr, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
    EXPECT_EQ(Size, kRaw.size());
    EXPECT_EQ(Type, EFI_FV_FILETYPE_RAW);
    // Two spare bytes filled with 0xEE follow the nine of the file. If the byte at index 9 still
    // reads 0xEE afterwards, the copy stopped at the file's end.
    Bytes Buffer(Size + 2, 0xEE);
    VOID *Into = Buffer.data();
    ASSERT_EQ(Fv->ReadFile(Fv, &Name, &Into, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
    EXPECT_EQ(Bytes(Buffer.begin(), Buffer.begin() + kRaw.size()), kRaw);
    EXPECT_EQ(Buffer[kRaw.size()], 0xEE);
    // A buffer too small takes what fits, with the warning.
    UINTN Small = 4;
    EXPECT_EQ(Fv->ReadFile(Fv, &Name, &Into, &Small, &Type, &Attributes, &Auth),
              EFI_WARN_BUFFER_TOO_SMALL);
    // After a cut read the size stays at the 4 bytes that fitted; it is not raised to the file's
    // 9.
    EXPECT_EQ(Small, 4u);
  }
}

TEST_F(FirmwareVolumeTest, FilesAreListedInTurnByType) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Install(BuildFirmwareVolume(Files()));
  ASSERT_NE(Fv, nullptr);
  // The caller supplies the storage for the search key, so this must hold before a UINT64 is
  // passed as the key below.
  ASSERT_EQ(Fv->KeySize, sizeof(UINT64));
  for (EFI_FV_FILETYPE Wanted : {EFI_FV_FILETYPE_ALL, EFI_FV_FILETYPE_RAW}) {
    // Zero starts a new search. GetNextFile keeps its position here, so the key must survive from
    // one turn of the loop to the next.
    UINT64 Key = 0;
    std::vector<UINT8> Seen;
    for (;;) {
      // Set again on each turn because the call uses it both ways: the type wanted goes in, the
      // type found comes out.
      EFI_FV_FILETYPE Type = Wanted;
      EFI_GUID Name;
      EFI_FV_FILE_ATTRIBUTES Attributes = 0;
      UINTN Size = 0;
      // Any failure ends the loop, not just the end of the list; an early stop shows up as a short
      // Seen.
      if (Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size) != EFI_SUCCESS) {
        break;
      }
      Seen.push_back(Name.Data4[7]);
      EXPECT_NE(Attributes & EFI_FV_FILE_ATTRIB_MEMORY_MAPPED, 0u);
    }
    EXPECT_EQ(Seen, Wanted == EFI_FV_FILETYPE_ALL ? (std::vector<UINT8>{1, 2, 3})
                                                  : (std::vector<UINT8>{2}));
  }
  EFI_FV_ATTRIBUTES Attributes = 0;
  EXPECT_EQ(Fv->GetVolumeAttributes(Fv, &Attributes), EFI_SUCCESS);
  EXPECT_NE(Attributes & EFI_FV2_READ_STATUS, 0u);
  EXPECT_EQ(Fv->SetVolumeAttributes(Fv, &Attributes), EFI_ACCESS_DENIED);
  EFI_FV_WRITE_FILE_DATA Write = {};
  EXPECT_EQ(Fv->WriteFile(Fv, 1, EFI_FV_RELIABLE_WRITE, &Write), EFI_WRITE_PROTECTED);
}

TEST_F(FirmwareVolumeTest, LargeFilesOfFfs3) {
  FvOptions Options;
  Options.Ffs3 = true;
  FvFileSpec Large =
      SectionedFile(FileName(4), EFI_FV_FILETYPE_APPLICATION, {{EFI_SECTION_PE32, kPe32}});
  // Asks for the large form of the header although the content is only seven bytes, so the test
  // exercises the header form without needing a file of 16 MiB.
  Large.Large = true;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv =
      Install(BuildFirmwareVolume({Large, RawFile(FileName(5), kRaw)}, Options));
  ASSERT_NE(Fv, nullptr);
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Section(Fv, 4, EFI_SECTION_PE32, 0, &Status), kPe32);
  EXPECT_EQ(Section(Fv, 5, EFI_SECTION_ALL, 0, &Status), Bytes{}) << "raw";
}

TEST_F(FirmwareVolumeTest, DamagedImages) {
  FvLayout Layout;
  Bytes Pristine = BuildFirmwareVolume(Files(), {}, &Layout);
  auto Put32 = [](Bytes &I, size_t At, UINT32 V) {
    for (int B = 0; B < 4; B++)
      I[At + B] = static_cast<UINT8>(V >> (8 * B));
  };
  // Writes three bytes, low byte first. A file's size field is 24 bits wide and its state byte
  // comes right after it, so a 32-bit write would change the state as well.
  auto Put24 = [](Bytes &I, size_t At, UINT32 V) {
    for (int B = 0; B < 3; B++)
      I[At + B] = static_cast<UINT8>(V >> (8 * B));
  };
  size_t First = Layout.FileOffsets[0];
  size_t Second = Layout.FileOffsets[1];
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Damage;
    bool Installs;
    std::set<UINT8> Readable;  // files whose ReadFile still succeeds
    // The counter the damage should raise, as a pointer to member; null where nothing is to be
    // counted.
    UINT64 FFS_REFUSALS::*Counter;
  } Cases[] = {
      {"intact", [](Bytes &) {}, true, {1, 2, 3}, nullptr},
      {"signature", [](Bytes &I) { I[40] = 'X'; }, false, {}, &FFS_REFUSALS::BadVolumeHeader},
      {"header checksum", [](Bytes &I) { I[50] ^= 1; }, false, {}, &FFS_REFUSALS::BadVolumeHeader},
      {"volume longer than the image",
       [](Bytes &I) {
         // Byte 4 of the 64-bit volume length, so the volume claims 4 GiB more than it has. The
         // checksum is repaired afterwards, as in the cases below, so that the length is what gets
         // refused and not the checksum.
         I[32 + 4] = 1;
         FixVolumeHeaderChecksum(I);
       },
       false,
       {},
       &FFS_REFUSALS::BadVolumeHeader},
      {"header longer than the volume",
       [](Bytes &I) {
         // A header length of 0xFFFE, 65534 bytes.
         I[48] = 0xFE;
         I[49] = 0xFF;
         FixVolumeHeaderChecksum(I);
       },
       false,
       {},
       &FFS_REFUSALS::BadVolumeHeader},
      {"unknown file system",
       [](Bytes &I) {
         I[16] ^= 0xFF;
         FixVolumeHeaderChecksum(I);
       },
       false,
       {},
       &FFS_REFUSALS::BadVolumeHeader},
      {"extended header past the volume",
       [&](Bytes &I) {
         // Offset 0x48 (72) is right behind the main header: 56 bytes up to the block map plus 16
         // for the map. The extended header's own size is at its byte 16 and is set to almost 2
         // GiB.
         I[52] = 0x48;
         Put32(I, 0x48 + 16, 0x7FFFFFFF);
         FixVolumeHeaderChecksum(I);
       },
       false,
       {},
       &FFS_REFUSALS::BadVolumeHeader},
      {"extended header beyond the volume",
       [&](Bytes &I) {
         // Here the offset itself, 0xFFF0, is what lies outside the volume.
         I[52] = 0xF0;
         I[53] = 0xFF;
         FixVolumeHeaderChecksum(I);
       },
       false,
       {},
       &FFS_REFUSALS::BadVolumeHeader},
      {"first file's header checksum",
       [&](Bytes &I) { I[First + 16] ^= 1; },
       true,
       {2, 3},
       &FFS_REFUSALS::BadFileChecksum},
      {"file size past the volume",
       [&](Bytes &I) { Put24(I, Second + 20, 0xFFFFF0); },
       true,
       {1},
       &FFS_REFUSALS::BadFileSize},
      {"file size below its header",
       [&](Bytes &I) { Put24(I, Second + 20, 8); },
       true,
       {1},
       &FFS_REFUSALS::BadFileSize},
      {"data checksum",
       [&](Bytes &I) { I[Layout.FileOffsets[2] + 24 + 4] ^= 1; },
       true,
       {1, 2},
       &FFS_REFUSALS::BadFileChecksum},
      {"deleted file",
       [&](Bytes &I) { I[First + 23] &= static_cast<UINT8>(~EFI_FILE_DELETED); },
       true,
       {2, 3},
       nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Image = Pristine;
    C.Damage(Image);
    // Failed installs leave no handle, so they are counted under the null one. That count carries
    // over from case to case, which is why it is compared with a value taken just before.
    UINT64 Refused = FirmwareVolumeRefusals(nullptr)->BadVolumeHeader;
    EFI_HANDLE Handle = nullptr;
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Install(Image, &Handle);
    EXPECT_EQ(Fv != nullptr, C.Installs);
    if (Fv == nullptr) {
      EXPECT_EQ(FirmwareVolumeRefusals(nullptr)->BadVolumeHeader, Refused + 1);
      continue;
    }
    std::set<UINT8> Readable;
    for (UINT8 N : {1, 2, 3}) {
      EFI_GUID Name = FileName(N);
      UINTN Size = 0;
      EFI_FV_FILETYPE Type = 0;
      EFI_FV_FILE_ATTRIBUTES Attributes = 0;
      UINT32 Auth = 0;
      if (Fv->ReadFile(Fv, &Name, nullptr, &Size, &Type, &Attributes, &Auth) == EFI_SUCCESS) {
        Readable.insert(N);
      }
    }
    // A bad checksum leaves the size usable, so the walk steps over that file and reaches the next
    // ones. A bad size leaves no way to find the next file: damage to file 2 also loses file 3.
    EXPECT_EQ(Readable, C.Readable);
    if (C.Counter != nullptr) {
      // Greater than zero rather than an exact number, because each of the three reads may walk
      // past the damage and count it again.
      EXPECT_GT(FirmwareVolumeRefusals(Handle)->*C.Counter, 0u);
    }
  }
}

TEST_F(FirmwareVolumeTest, SectionSizesPastTheirFileEndTheWalk) {
  Bytes Image = BuildFirmwareVolume(
      {SectionedFile(FileName(1), EFI_FV_FILETYPE_APPLICATION,
                     {{EFI_SECTION_RAW, {1, 2, 3, 4}}, {EFI_SECTION_PE32, kPe32}})});
  // The first section claims more than the file holds; the data checksum is the fixed one, so
  // only the walk sees the damage.
  size_t First = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 16 + sizeof(EFI_FFS_FILE_HEADER);
  // The section's size was 8, a 4-byte header and 4 bytes of data. Setting its middle byte to 0x40
  // makes it 0x4008 (16392), in a file of a few dozen bytes.
  Image[First + 1] = 0x40;
  EFI_HANDLE Handle = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Install(Image, &Handle);
  ASSERT_NE(Fv, nullptr);
  EFI_STATUS Status = EFI_SUCCESS;
  Section(Fv, 1, EFI_SECTION_PE32, 0, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // Exactly one, since the single read makes one walk and that walk stops at the first bad size.
  EXPECT_EQ(FirmwareVolumeRefusals(Handle)->BadSectionSize, 1u);
}

}  // namespace
