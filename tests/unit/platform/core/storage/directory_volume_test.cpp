// The directory volume: names resolved inside the directory only (one table, links and '..'
// included), reads in pieces to the end, directory listings with the buffer-size protocol, the
// information records, a volume that stays read-only, and handles counted until closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/storage/directory_volume.h"
#include "tests/support/scratch_directory.h"

namespace {

// Exercises a read-only volume that serves a host directory through EFI file handles. Each test
// gets a fresh scratch tree, which SetUp fills and installs as a volume, along with one open root
// handle. Names are opened from the root or from another directory handle, and records are fetched
// by asking for the size first. A test must close what it opens, because TearDown closes the root
// and then expects the volume's handle count to be zero. The volume's fault settings let single
// tests shorten reads or enlarge the reported file size.
class DirectoryVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Scratch.Ok());
    // 5000 bytes is more than one 4096-byte read but less than two, so reading it gives a full
    // piece, a short piece and then the end.
    Scratch.Write("root/Image", std::vector<unsigned char>(5000, 0x5A));
    Scratch.Write("root/EFI/BOOT/boot.efi", {1, 2, 3});
    Scratch.Write("outside", {9});
    // The target is a host path beside root, so following this link would leave the volume. The
    // alias link below has a target inside root and must work.
    ASSERT_EQ(
        symlink((Scratch.Path() + "/outside").c_str(), (Scratch.Path() + "/root/escape").c_str()),
        0);
    ASSERT_EQ(symlink("Image", (Scratch.Path() + "/root/alias").c_str()), 0);
    std::string Error;
    Volume = DirectoryVolume::Install(Model, Scratch.Path() + "/root", nullptr, &Handle, &Error);
    ASSERT_NE(Volume, nullptr) << Error;
    ASSERT_EQ(Volume->Protocol()->OpenVolume(Volume->Protocol(), &Root), EFI_SUCCESS);
  }
  void TearDown() override {
    // TearDown also runs after an ASSERT in SetUp has failed, so either pointer can still be null
    // here.
    if (Root != nullptr) {
      Root->Close(Root);
    }
    if (Volume != nullptr) {
      EXPECT_EQ(Volume->OpenHandles(), 0u);
    }
  }
  EFI_FILE_PROTOCOL *Open(const std::u16string &Name, EFI_STATUS *Status,
                          UINT64 Mode = EFI_FILE_MODE_READ, EFI_FILE_PROTOCOL *From = nullptr) {
    EFI_FILE_PROTOCOL *File = nullptr;
    // The protocol's Open takes a non-const name pointer, so it gets a writable, terminated copy.
    std::u16string Copy = Name;
    From = From != nullptr ? From : Root;
    *Status = From->Open(From, &File, Copy.data(), Mode, 0);
    return File;
  }
  // Runs the two-call size protocol: a zero size without a buffer must report the space needed,
  // and the second call fills a record of exactly that size.
  std::vector<UINT8> Info(EFI_FILE_PROTOCOL *File, const EFI_GUID &Type) {
    UINTN Size = 0;
    EXPECT_EQ(File->GetInfo(File, &Type, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> Record(Size);
    EXPECT_EQ(File->GetInfo(File, &Type, &Size, Record.data()), EFI_SUCCESS);
    return Record;
  }

  ScratchDirectory Scratch;
  FirmwareModel Model;
  EFI_HANDLE Handle = nullptr;
  std::unique_ptr<DirectoryVolume> Volume;
  EFI_FILE_PROTOCOL *Root = nullptr;
};

TEST_F(DirectoryVolumeTest, NamesResolveInsideTheDirectoryOnly) {
  struct Case {
    std::u16string Name;
    EFI_STATUS Expected;
    UINT64 Mode;
  } Cases[] = {
      {u"\\Image", EFI_SUCCESS, EFI_FILE_MODE_READ},
      {u"Image", EFI_SUCCESS, EFI_FILE_MODE_READ},
      {u"\\EFI\\BOOT\\..\\..\\Image", EFI_SUCCESS, EFI_FILE_MODE_READ},
      {u"\\EFI\\.\\BOOT\\\\boot.efi", EFI_SUCCESS, EFI_FILE_MODE_READ},
      {u"\\alias", EFI_SUCCESS, EFI_FILE_MODE_READ},
      {u"", EFI_SUCCESS, EFI_FILE_MODE_READ},
      {u"\\..\\outside", EFI_NOT_FOUND, EFI_FILE_MODE_READ},
      {u"\\escape", EFI_NOT_FOUND, EFI_FILE_MODE_READ},
      {u"\\EFI/BOOT", EFI_NOT_FOUND, EFI_FILE_MODE_READ},
      {u"\\image", EFI_NOT_FOUND, EFI_FILE_MODE_READ},
      {u"\\Image", EFI_WRITE_PROTECTED, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE},
      {u"\\New", EFI_WRITE_PROTECTED,
       EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE},
      {u"\\Image", EFI_INVALID_PARAMETER, EFI_FILE_MODE_WRITE},
  };
  // Two '..' steps from \EFI\BOOT end at the root and find Image, while one step from the root
  // would leave it and gives not found. A slash does not separate names, and case matters. Write
  // without read is an invalid mode; read with write is valid but refused.
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Name.begin(), C.Name.end()));
    EFI_STATUS Status = EFI_SUCCESS;
    EFI_FILE_PROTOCOL *File = Open(C.Name, &Status, C.Mode);
    EXPECT_EQ(Status, C.Expected);
    if (!EFI_ERROR(Status)) {
      File->Close(File);
    }
  }
  // Relative names start at the directory of the handle they are opened from.
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_FILE_PROTOCOL *Boot = Open(u"\\EFI\\BOOT", &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  // boot.efi exists only in EFI/BOOT, so this open would fail if the name were resolved from the
  // root.
  EFI_FILE_PROTOCOL *Efi = Open(u"boot.efi", &Status, EFI_FILE_MODE_READ, Boot);
  EXPECT_EQ(Status, EFI_SUCCESS);
  Efi->Close(Efi);
  Boot->Close(Boot);
}

TEST_F(DirectoryVolumeTest, ReadsInPiecesToTheEnd) {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_FILE_PROTOCOL *File = Open(u"\\Image", &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  std::vector<UINT8> Buffer(4096);
  UINTN Size = Buffer.size();
  EXPECT_EQ(File->Read(File, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 4096u);
  // Read overwrites Size with the count delivered, so the capacity must be restored before the
  // next call. The three reads give 4096, 904 and 0 bytes.
  Size = Buffer.size();
  EXPECT_EQ(File->Read(File, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 5000u - 4096u);
  Size = Buffer.size();
  EXPECT_EQ(File->Read(File, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u) << "at the end";
  UINT64 Position = 0;
  EXPECT_EQ(File->SetPosition(File, EFI_FILE_POSITION_END_OF_FILE), EFI_SUCCESS);
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 5000u);
  // Moving past the end is accepted and the error comes from the read. Exactly at the end, at
  // 5000, a read succeeds with size 0 instead.
  EXPECT_EQ(File->SetPosition(File, 6000), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(File->Read(File, &Size, Buffer.data()), EFI_DEVICE_ERROR) << "beyond the end";
  // Caps one read at 100 bytes although buffer and file have room for more, giving a short read
  // that still reports success.
  Volume->Faults().ReadChunk = 100;
  File->SetPosition(File, 0);
  Size = Buffer.size();
  EXPECT_EQ(File->Read(File, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 100u);
  EXPECT_EQ(Buffer[0], 0x5A);
  File->Close(File);
}

TEST_F(DirectoryVolumeTest, DirectoriesListTheirEntriesInOrder) {
  std::vector<std::u16string> Names;
  // The second pass must produce the same list, which shows that setting position 0 rewinds the
  // directory.
  for (int Pass = 0; Pass < 2; Pass++) {
    Names.clear();
    ASSERT_EQ(Root->SetPosition(Root, 0), EFI_SUCCESS);
    for (;;) {
      // Four bytes cannot hold a record, so an entry first reports its needed size. That refusal
      // must not consume the entry, or the retry would skip it. At the end the read succeeds with
      // size 0.
      UINTN Size = 4;
      std::vector<UINT8> Record(Size);
      EFI_STATUS Status = Root->Read(Root, &Size, Record.data());
      if (Status == EFI_BUFFER_TOO_SMALL) {
        ASSERT_GT(Size, SIZE_OF_EFI_FILE_INFO);
        Record.resize(Size);
        Status = Root->Read(Root, &Size, Record.data());
      }
      ASSERT_EQ(Status, EFI_SUCCESS);
      if (Size == 0) {
        break;
      }
      Names.push_back(reinterpret_cast<const char16_t *>(Record.data() + SIZE_OF_EFI_FILE_INFO));
    }
  }
  // The order is by character code, so capitals come before small letters. The escape link is
  // listed even though it cannot be opened.
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"EFI", u"Image", u"alias", u"escape"}));
  EXPECT_EQ(Root->SetPosition(Root, 1), EFI_UNSUPPORTED);
  UINT64 Position = 0;
  EXPECT_EQ(Root->GetPosition(Root, &Position), EFI_UNSUPPORTED);
}

TEST_F(DirectoryVolumeTest, InformationRecords) {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_FILE_PROTOCOL *File = Open(u"\\Image", &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  std::vector<UINT8> Record = Info(File, kEfiFileInfoGuid);
  EFI_FILE_INFO Header;
  // Only the fixed part fits the structure; the variable-length name follows it in the byte record
  // and is read from there.
  std::memcpy(&Header, Record.data(), SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(Header.Size, Record.size());
  EXPECT_EQ(Header.FileSize, 5000u);
  EXPECT_EQ(Header.Attribute, EFI_FILE_READ_ONLY);
  EXPECT_GE(Header.ModificationTime.Year, 2000);
  EXPECT_EQ(
      std::u16string(reinterpret_cast<const char16_t *>(Record.data() + SIZE_OF_EFI_FILE_INFO)),
      u"Image");
  Volume->Faults().ExtraFileSize = 10;
  std::memcpy(&Header, Info(File, kEfiFileInfoGuid).data(), SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(Header.FileSize, 5010u);
  Volume->Faults() = {};
  File->Close(File);

  std::memcpy(&Header, Info(Root, kEfiFileInfoGuid).data(), SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(Header.Attribute, EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY);
  std::vector<UINT8> System = Info(Root, kEfiFileSystemInfoGuid);
  EFI_FILE_SYSTEM_INFO Fs;
  std::memcpy(&Fs, System.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_TRUE(Fs.ReadOnly);
  EXPECT_EQ(Fs.Size, System.size());
  EXPECT_FALSE(Info(Root, kEfiFileSystemVolumeLabelGuid).empty());
  // An unknown type is refused outright, even with size 0, where a known type would ask for a
  // larger buffer.
  UINTN Size = 0;
  EFI_GUID Unknown = {1, 2, 3, {4}};
  EXPECT_EQ(Root->GetInfo(Root, &Unknown, &Size, nullptr), EFI_UNSUPPORTED);
}

TEST_F(DirectoryVolumeTest, StaysReadOnly) {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_FILE_PROTOCOL *File = Open(u"\\Image", &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  UINT8 Byte = 0;
  UINTN Size = 1;
  EXPECT_EQ(File->Write(File, &Size, &Byte), EFI_ACCESS_DENIED);
  EXPECT_EQ(File->SetInfo(File, &kEfiFileInfoGuid, 1, &Byte), EFI_WRITE_PROTECTED);
  EXPECT_EQ(File->Flush(File), EFI_ACCESS_DENIED);
  EXPECT_EQ(Volume->OpenHandles(), 2u);
  // Delete gives up the handle even though the file stays, so the count drops from 2 to 1 and File
  // must not be closed again.
  EXPECT_EQ(File->Delete(File), EFI_WARN_DELETE_FAILURE) << "closed, not deleted";
  EXPECT_EQ(Volume->OpenHandles(), 1u);
  File = Open(u"\\Image", &Status);
  ASSERT_EQ(Status, EFI_SUCCESS) << "the file is still there";
  File->Close(File);
}

}  // namespace
