// The device-path builders of common/lib under allocation failures, on the firmware model: every
// builder is run in turn with each of its allocations failing; a failed one returns NULL and
// frees what it took on the way (the temporary node of the file-path builders).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/lib/device_path.h"
#include "common/lib/pool.h"
#include "device_path_bytes.h"
#include "platform/core/alloc_sweep.h"
#include "tests/support/static_module.h"

namespace {

// "\a" and its terminator.
const Bytes kFile = Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'\\', 0, 'a', 0, 0, 0});

// The device path of a handle the sweep's setup makes on each fresh model.
const Bytes kDevice = Join({kPci, kEnd});
EFI_HANDLE gDevice;

struct Builder {
  const char *Name;
  std::function<EFI_DEVICE_PATH_PROTOCOL *()> Build;
  Bytes Expected;  // the whole result, end node included
};

std::vector<Builder> Builders() {
  const Bytes Pci = Join({kPci, kEnd});
  const Bytes Mac = Join({kMac, kEnd});
  return {
      {"DuplicateDevicePath", [=] { return DuplicateDevicePath(AsPath(Pci)); }, Pci},
      {"AppendDevicePath", [=] { return AppendDevicePath(AsPath(Pci), AsPath(Mac)); },
       Join({kPci, kMac, kEnd})},
      {"AppendDevicePath without a first path",
       [=] { return AppendDevicePath(nullptr, AsPath(Mac)); }, Mac},
      {"AppendDevicePath of nothing", [] { return AppendDevicePath(nullptr, nullptr); }, kEnd},
      {"AppendDevicePathNode", [=] { return AppendDevicePathNode(AsPath(Pci), AsPath(kMac)); },
       Join({kPci, kMac, kEnd})},
      {"AppendDevicePathNode without a path",
       [=] { return AppendDevicePathNode(nullptr, AsPath(kMac)); }, Mac},
      {"AppendDevicePathNode without a node",
       [=] { return AppendDevicePathNode(AsPath(Pci), nullptr); }, Pci},
      {"AppendDevicePathInstance",
       [=] { return AppendDevicePathInstance(AsPath(Pci), AsPath(Mac)); },
       Join({kPci, kEndInstance, kMac, kEnd})},
      {"GetNextDevicePathInstance",
       [=] {
         Bytes Two = Join({kPci, kEndInstance, kMac, kEnd});
         EFI_DEVICE_PATH_PROTOCOL *Cursor =
             reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Two.data());
         UINTN Size = 0;
         return GetNextDevicePathInstance(&Cursor, &Size);
       },
       Pci},
      {"CreateDeviceNode",
       [] {
         // A node has no end node of its own: it is compared as the path it starts.
         EFI_DEVICE_PATH_PROTOCOL *Created = CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6);
         EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
         if (Created != nullptr) {
           Path = AppendDevicePathNode(nullptr, Created);
           FreePool(Created);
         }
         return Path;
       },
       Join({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}), kEnd})},
      {"AppendFilePathNode", [=] { return AppendFilePathNode(AsPath(Pci), u"\\a"); },
       Join({kPci, kFile, kEnd})},
      {"FileDevicePath", [] { return FileDevicePath(gDevice, u"\\a"); }, Join({kPci, kFile, kEnd})},
  };
}

TEST(LibDevicePathSweep, BuildersFailCleanlyAtEveryAllocation) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    gDevice = nullptr;
    ASSERT_EQ(Model.BootServices()->InstallProtocolInterface(&gDevice, &kEfiDevicePathProtocolGuid,
                                                             EFI_NATIVE_INTERFACE,
                                                             const_cast<UINT8 *>(kDevice.data())),
              EFI_SUCCESS);
  };
  Sweep.Scenario = [](FirmwareModel &Model) {
    StaticModuleBinding Binding(Model);
    for (const Builder &B : Builders()) {
      EFI_DEVICE_PATH_PROTOCOL *Path = B.Build();
      if (Path == nullptr) {
        return false;  // the failure fired here; the sweep checks that nothing leaked
      }
      EXPECT_EQ(Image(Path), B.Expected) << B.Name;
      FreePool(Path);
    }
    return true;
  };
  Sweep.Teardown = [](FirmwareModel &Model) {
    EXPECT_EQ(Model.BootServices()->UninstallProtocolInterface(gDevice, &kEfiDevicePathProtocolGuid,
                                                               const_cast<UINT8 *>(kDevice.data())),
              EFI_SUCCESS);
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // One allocation per builder, two for those that make a node first (CreateDeviceNode's check,
  // AppendFilePathNode, FileDevicePath).
  EXPECT_EQ(Result.FailurePointsTried, Builders().size() + 3);
}

}  // namespace
