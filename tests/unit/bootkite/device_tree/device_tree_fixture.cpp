// The device-tree fixture: dtc in and out, libfdt reads, and a model bound as the loader.
#include "device_tree_fixture.h"

#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bootkite/device_tree.h"
#include "bootkite/hob_walk.h"
#include "platform/core/console.h"
#include "platform/core/memory.h"
#include "tests/support/command_output.h"
#include "tests/support/memory_map.h"

// The tree carries a command line and RAM disk addresses of its own so that a test can tell a
// replaced value from one left alone. The /bits/ 64 values take eight bytes each, the unit Cells64
// reads.
const char kPlainTree[] = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  model = "test";
  chosen {
    bootargs = "console=ttyAMA0 from-tree";
    linux,initrd-start = /bits/ 64 <0x11110000>;
    linux,initrd-end = /bits/ 64 <0x11120000>;
  };
  soc {
    uart@9000000 { compatible = "arm,pl011"; reg = <0 0x9000000 0 0x1000>; };
  };
};
)";

namespace {

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart: the first CompileDts gets _0.dts and _1.dtb.
std::string TempPath(const std::string &Suffix) {
  static int Counter = 0;
  return ::testing::TempDir() + "/bootkite_dt_" + std::to_string(getpid()) + "_" +
         std::to_string(Counter++) + Suffix;
}

}  // namespace

std::vector<UINT8> CompileDts(const std::string &Source, std::string *Why) {
  std::string In = TempPath(".dts");
  std::string Out = TempPath(".dtb");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before dtc opens it.
  std::ofstream(In) << Source;
  // Standard error is folded into the captured output, so dtc's own message ends up in *Why.
  CommandResult R = RunCommand("dtc -q -I dts -O dtb -o " + Out + " " + In + " 2>&1");
  std::remove(In.c_str());
  if (!R.Started || R.ExitCode != 0) {
    *Why = "dtc could not compile the test tree (exit " + std::to_string(R.ExitCode) +
           "): " + R.Output;
    return {};
  }
  std::ifstream File(Out, std::ios::binary);
  std::vector<UINT8> Bytes((std::istreambuf_iterator<char>(File)),
                           std::istreambuf_iterator<char>());
  std::remove(Out.c_str());
  return Bytes;
}

std::string DecompileTree(const VOID *Tree) {
  std::string Path = TempPath(".dtb");
  {
    // The inner scope closes the file before dtc runs; without it dtc could read a partly written
    // tree.
    std::ofstream File(Path, std::ios::binary);
    // The length comes from the tree's own header, so Tree must already have a valid one.
    File.write(static_cast<const char *>(Tree), fdt_totalsize(Tree));
  }
  CommandResult R = RunCommand("dtc -q -I dtb -O dts " + Path + " 2>&1");
  std::remove(Path.c_str());
  if (!R.Started || R.ExitCode != 0) {
    return "dtc failed: " + R.Output;
  }
  return R.Output;
}

// Joins two 32-bit cells into one value: reg = <0 0x80000000 0 0x10000000> gives {0x80000000,
// 0x10000000}. Fewer than eight bytes left at the end are ignored.
std::vector<UINT64> Cells64(const VOID *Fdt, const char *Path, const char *Property) {
  int Node = fdt_path_offset(Fdt, Path);
  int Length = 0;
  // A missing node gives a negative offset, which must not reach fdt_getprop; a missing property
  // gives null, and the loop below then yields no cells.
  const UINT8 *Value =
      Node < 0 ? nullptr : static_cast<const UINT8 *>(fdt_getprop(Fdt, Node, Property, &Length));
  std::vector<UINT64> Cells;
  for (int At = 0; Value != nullptr && At + 8 <= Length; At += 8) {
    UINT64 Cell = 0;
    for (int Byte = 0; Byte < 8; Byte++) {
      Cell = (Cell << 8) | Value[At + Byte];
    }
    Cells.push_back(Cell);
  }
  return Cells;
}

std::string StringProperty(const VOID *Fdt, const char *Path, const char *Property) {
  int Node = fdt_path_offset(Fdt, Path);
  int Length = 0;
  const char *Value =
      Node < 0 ? nullptr : static_cast<const char *>(fdt_getprop(Fdt, Node, Property, &Length));
  return Value == nullptr ? "<none>" : std::string(Value, strnlen(Value, Length));
}

bool HasNode(const VOID *Fdt, const char *Path) {
  return fdt_path_offset(Fdt, Path) >= 0;
}

std::vector<std::pair<UINT64, UINT64>> Reservations(const VOID *Fdt) {
  std::vector<std::pair<UINT64, UINT64>> All;
  for (int Index = 0; Index < fdt_num_mem_rsv(Fdt); Index++) {
    uint64_t Address = 0;
    uint64_t Size = 0;
    fdt_get_mem_rsv(Fdt, Index, &Address, &Size);
    All.emplace_back(Address, Size);
  }
  return All;
}

void DeviceTreeTest::SetUp() {
  CommandResult Dtc = RunCommand("dtc --version 2>&1");
  // A skip leaves SetUp before a model exists, so TearDown has to cope with a null Model_.
  if (!Dtc.Started || Dtc.ExitCode != 0) {
    GTEST_SKIP() << "dtc is not installed (package device-tree-compiler): the test trees are "
                    "compiled and read back with it";
  }
  MakeModel(Config_);
}

EFI_STATUS DeviceTreeTest::Update(EFI_PHYSICAL_ADDRESS MemoryBase, const CHAR8 *CommandLine,
                                  EFI_PHYSICAL_ADDRESS InitrdStart, UINT64 InitrdSize,
                                  EFI_PHYSICAL_ADDRESS *Tree, UINTN *TreeSize) {
  EFI_STATUS Status =
      UpdateDeviceTree(MemoryBase, CommandLine, InitrdStart, InitrdSize, Tree, TreeSize);
  // Success also covers the fallback, where *Tree is still the input tree; either way the pages
  // are the kernel's and are released at the end of the test.
  if (Status == EFI_SUCCESS) {
    KernelTrees_.push_back(*Tree);
  }
  return Status;
}

// Must run while the model that owns the pages is alive. Clearing both lists keeps a second call,
// from MakeModel or TearDown, from freeing the same pages in another model.
void DeviceTreeTest::ReleaseAll() {
  if (Model_ != nullptr) {
    for (EFI_PHYSICAL_ADDRESS Tree : KernelTrees_) {
      EXPECT_TRUE(FreeBootServicesPagesAt(*Model_, Tree));
    }
    for (const auto &[Address, Pages] : TestPages_) {
      Model_->BootServices()->FreePages(Address, Pages);
    }
  }
  KernelTrees_.clear();
  TestPages_.clear();
}

void DeviceTreeTest::MakeModel(const ModelConfig &Config) {
  // The order matters: pages go back to the old model, then the binding made on it goes, then the
  // model. Resetting Model_ first also means two models never coexist, since make_unique would
  // otherwise run before the old one is destroyed.
  ReleaseAll();
  Binding_.reset();
  Model_.reset();
  Model_ = std::make_unique<FirmwareModel>(Config);
  Binding_ = std::make_unique<StaticModuleBinding>(*Model_, "Bootkite");
  ASSERT_EQ(HobListInitialize(Model_->SystemTable()), EFI_SUCCESS);
}

void DeviceTreeTest::TearDown() {
  ReleaseAll();
  Binding_.reset();
  Model_.reset();
}

EFI_PHYSICAL_ADDRESS DeviceTreeTest::LoadTree(const std::string &Source) {
  std::string Why;
  std::vector<UINT8> Bytes = CompileDts(Source, &Why);
  if (Bytes.empty()) {
    // A tree that does not compile is recorded as a failure, and the caller goes on with address
    // 0.
    ADD_FAILURE() << Why;
    return 0;
  }
  return LoadBytes(Bytes);
}

EFI_PHYSICAL_ADDRESS DeviceTreeTest::LoadBytes(const std::vector<UINT8> &Bytes) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  // The size is rounded up to whole pages, so 5000 bytes take two, while LoadedSize_ keeps the
  // exact byte count.
  EXPECT_EQ(Model_->BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesCode,
                                                  EFI_SIZE_TO_PAGES(Bytes.size()), &Address),
            EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void *>(Address), Bytes.data(), Bytes.size());
  LoadedSize_ = Bytes.size();
  return Address;
}

// Tests by claiming exactly these pages: the allocation succeeds if the whole range is free, and
// is undone at once so the memory map stays as it was.
bool DeviceTreeTest::PagesFree(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Probe = Address;
  if (Model_->BootServices()->AllocatePages(AllocateAddress, EfiLoaderData, Pages, &Probe) !=
      EFI_SUCCESS) {
    return false;
  }
  Model_->BootServices()->FreePages(Probe, Pages);
  return true;
}

std::string WithoutCarriageReturns(const std::string &Text) {
  std::string Plain;
  for (char C : Text) {
    if (C != '\r') {
      Plain += C;
    }
  }
  return Plain;
}

std::string DeviceTreeTest::Console() {
  return WithoutCarriageReturns(Model_->Console().Transcript());
}

std::string DeviceTreeTest::Serial() {
  return WithoutCarriageReturns(Model_->Devices().SerialLog());
}
