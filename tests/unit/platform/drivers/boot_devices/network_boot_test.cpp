// The network-boot handle: the boot file asked for by size and then read, requests it does not
// serve (not a boot manager's, a file after the device), the base code's Start and Stop states
// and the busy answer while someone else's base code runs.
#include <gtest/gtest.h>

#include <vector>

#include "platform/drivers/network_boot/network_boot.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/leak_check.h"
#include "tests/support/static_module.h"

namespace {

// Drives one handle through its whole life: install, load, base code stop and start, uninstall.
// The order of the calls matters, because a load leaves the base code running and the later
// answers depend on who started it. A load succeeds while the base code is stopped, and one that
// finds it started through Start is refused as busy. The install and the protocol lookups use
// ASSERT because the lines after them go through the pointers they fill.
TEST(NetworkBoot, ServesItsBootFileAndAnswersBusyWhileAnotherBaseCodeRuns) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "PlatformSupport");
  dp_bytes::Bytes Path = dp_bytes::Path(
      {dp_bytes::Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, dp_bytes::Bytes(33, 1))});
  std::vector<UINT8> BootFile = {1, 2, 3, 4, 5};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(NetworkBootInstall(dp_bytes::AsPath(Path), BootFile.data(), BootFile.size(), &Handle),
            EFI_SUCCESS);
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handle, &kEfiLoadFileProtocolGuid, (VOID **)&LoadFile),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->HandleProtocol(Handle, &kEfiPxeBaseCodeProtocolGuid, (VOID **)&Pxe), EFI_SUCCESS);
  dp_bytes::Bytes End = dp_bytes::kEnd;
  dp_bytes::Bytes File = dp_bytes::Path({dp_bytes::FilePathNode(u"\\boot")});

  // The size query passes no buffer and a size of 0, so the call fails but writes 5, the file's
  // length, to Size; the buffer is then allocated to exactly that.
  UINTN Size = 0;
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, dp_bytes::AsPath(End), TRUE, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, BootFile.size());
  std::vector<UINT8> Buffer(Size);
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, dp_bytes::AsPath(End), TRUE, &Size, Buffer.data()),
            EFI_SUCCESS);
  EXPECT_EQ(Buffer, BootFile);
  EXPECT_TRUE(Pxe->Mode->Started) << "the load started the base code";
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, dp_bytes::AsPath(End), FALSE, &Size, Buffer.data()),
            EFI_UNSUPPORTED);
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, dp_bytes::AsPath(File), TRUE, &Size, Buffer.data()),
            EFI_NOT_FOUND);
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, dp_bytes::AsPath(End), TRUE, nullptr, Buffer.data()),
            EFI_INVALID_PARAMETER);

  EXPECT_EQ(Pxe->Start(Pxe, FALSE), EFI_ALREADY_STARTED) << "ours is running";
  EXPECT_EQ(Pxe->Stop(Pxe), EFI_SUCCESS);
  EXPECT_EQ(Pxe->Stop(Pxe), EFI_NOT_STARTED);
  EXPECT_EQ(Pxe->Start(Pxe, FALSE), EFI_SUCCESS) << "another program's";
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, dp_bytes::AsPath(End), TRUE, &Size, Buffer.data()),
            EFI_ALREADY_STARTED);
  // Exactly one: the earlier refusals for boot policy, file path and null size are not counted as
  // busy.
  EXPECT_EQ(NetworkBootCounts(Handle)->BusyAnswers, 1u);
  EXPECT_EQ(Pxe->Dhcp(Pxe, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(Pxe->Stop(Pxe), EFI_SUCCESS);
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, dp_bytes::AsPath(End), TRUE, &Size, Buffer.data()),
            EFI_SUCCESS);

  EXPECT_EQ(NetworkBootUninstall(Handle), EFI_SUCCESS);
  // The handle serves only as a lookup key here, and after the uninstall it finds no counters.
  EXPECT_EQ(NetworkBootCounts(Handle), nullptr);
  EXPECT_EQ(Model.LeakReport(), "");
}

}  // namespace
