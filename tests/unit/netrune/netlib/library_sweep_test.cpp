// The library's allocating operations under the allocation-failure sweep: the item map's batch
// (a part batch is used, no entry is out of resources) and the MAC text with its protocol
// lookups (any failure is reported, nothing leaks, no text is handed out).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/lib/pool.h"
#include "netlib_fixture.h"
#include "netrune/netlib/interface_info.h"
#include "netrune/netlib/item_map.h"
#include "platform/core/alloc_sweep.h"
#include "uefi/protocol/device_path.h"

namespace {

// Seventy keys need a second batch: the first add takes 64 entries and the 65th takes 64 more, so
// failures are also tried while the map already holds entries.
TEST(LibrarySweepTest, ItemMapAddKeepsTheMapConsistent) {
  // Static storage lets the lambdas use the array without a capture. The values are never read;
  // the map compares addresses.
  static int Keys[70];
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) { UseModel(Model); };
  Sweep.Scenario = [](FirmwareModel &) {
    NET_ITEM_MAP Map;
    NetItemMapInit(&Map);
    bool AllAdded = true;
    UINTN Added = 0;
    for (int &Key : Keys) {
      EFI_STATUS Status = NetItemMapAdd(&Map, &Key, &Key);
      if (EFI_ERROR(Status)) {
        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
        AllAdded = false;
        // Leaving the loop rather than returning keeps the checks and the clean-up below on the
        // failure path too.
        break;
      }
      Added++;
    }
    // Whatever was added is there, in order, and findable.
    EXPECT_EQ(Map.Count, Added);
    UINTN Index = 0;
    // Each add appends at the tail, so the entry at position Index must carry the address of
    // Keys[Index]. The cast relies on the list link being at the start of the entry.
    for (LIST_ENTRY *L = Map.Used.ForwardLink; L != &Map.Used; L = L->ForwardLink, Index++) {
      EXPECT_EQ(reinterpret_cast<NET_ITEM_MAP_ENTRY *>(L)->Key, &Keys[Index]);
    }
    // If the very first add failed, Added is 0 and Added - 1 would wrap to an index far outside
    // Keys.
    if (Added > 0) {
      EXPECT_NE(NetItemMapFind(&Map, &Keys[Added - 1]), nullptr);
    }
    // Map is local to this run, so its used and recycled entries must both be freed before it goes
    // out of scope.
    NetItemMapClean(&Map);
    return AllAdded;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_EQ(Result.FailurePointsTried, 128u) << "two batches of 64";
}

TEST(LibrarySweepTest, MacTextReportsEveryFailureAndLeaksNothing) {
  struct World {
    EFI_SIMPLE_NETWORK_MODE Mode;
    EFI_SIMPLE_NETWORK_PROTOCOL Snp;
    UINT8 NicPath[12] = {HARDWARE_DEVICE_PATH,
                         HW_CONTROLLER_DP,
                         8,
                         0,
                         1,
                         0,
                         0,
                         0,
                         END_DEVICE_PATH_TYPE,
                         END_ENTIRE_DEVICE_PATH_SUBTYPE,
                         4,
                         0};
    // The first eight bytes repeat the controller node of NicPath, which is how the look-up gets
    // from the VLAN handle to the NIC. The six-byte node after it holds the identifier 5, low byte
    // first; 8 + 6 + 4 gives 18 bytes.
    UINT8 VlanPath[18] = {HARDWARE_DEVICE_PATH,
                          HW_CONTROLLER_DP,
                          8,
                          0,
                          1,
                          0,
                          0,
                          0,
                          MESSAGING_DEVICE_PATH,
                          MSG_VLAN_DP,
                          6,
                          0,
                          5,
                          0,
                          END_DEVICE_PATH_TYPE,
                          END_ENTIRE_DEVICE_PATH_SUBTYPE,
                          4,
                          0};
    EFI_HANDLE Nic = nullptr;
    EFI_HANDLE Vlan = nullptr;
  };
  // The installed interfaces point into this object, so it has to outlive every setup and
  // teardown.
  static World W;

  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    UseModel(Model);
    std::memset(&W.Mode, 0, sizeof(W.Mode));
    W.Mode.HwAddressSize = 6;
    const UINT8 Mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::memcpy(W.Mode.CurrentAddress.Addr, Mac, 6);
    std::memset(&W.Snp, 0, sizeof(W.Snp));
    W.Snp.Mode = &W.Mode;
    // A null handle asks for a new one to be created; a value kept from an earlier setup would be
    // taken as an existing handle.
    W.Nic = nullptr;
    W.Vlan = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&W.Nic, &kEfiSimpleNetworkProtocolGuid,
                                            EFI_NATIVE_INTERFACE, &W.Snp),
              EFI_SUCCESS);
    // W.Nic is now set, so the path joins the Simple Network protocol on the same handle.
    EXPECT_EQ(gBS->InstallProtocolInterface(&W.Nic, &kEfiDevicePathProtocolGuid,
                                            EFI_NATIVE_INTERFACE, W.NicPath),
              EFI_SUCCESS);
    EXPECT_EQ(gBS->InstallProtocolInterface(&W.Vlan, &kEfiDevicePathProtocolGuid,
                                            EFI_NATIVE_INTERFACE, W.VlanPath),
              EFI_SUCCESS);
  };
  Sweep.Scenario = [](FirmwareModel &) {
    // Starting from a non-null pointer shows that a failing call really clears the output.
    CHAR16 *Text = reinterpret_cast<CHAR16 *>(&W);
    EFI_STATUS Status = NetMacText(W.Vlan, nullptr, &Text);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Text, nullptr);
      return false;
    }
    EXPECT_EQ(std::u16string(Text), u"001A2B3C4D5E\\0005");
    FreePool(Text);
    return true;
  };
  // Protocols come off in reverse order of installation, each with the interface pointer it was
  // installed with.
  Sweep.Teardown = [](FirmwareModel &) {
    gBS->UninstallProtocolInterface(W.Vlan, &kEfiDevicePathProtocolGuid, W.VlanPath);
    gBS->UninstallProtocolInterface(W.Nic, &kEfiDevicePathProtocolGuid, W.NicPath);
    gBS->UninstallProtocolInterface(W.Nic, &kEfiSimpleNetworkProtocolGuid, &W.Snp);
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // At least one failure point shows that the sweep reached an allocation; the exact number is
  // left open, as it depends on the look-ups.
  EXPECT_GE(Result.FailurePointsTried, 1u);
}

}  // namespace
