// Device-tree tests: small trees compiled from source text with dtc, placed in the firmware
// model's pages as a loaded file would be, and read back with libfdt and decompiled with dtc.
// Relies on the firmware model, the command runner and an installed dtc.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "tests/support/static_module.h"

// dtc's output for Source (a whole .dts), or empty with *Why set.
std::vector<UINT8> CompileDts(const std::string &Source, std::string *Why);
// dtc's source text for the tree at Tree, or "dtc failed: ..." text.
std::string DecompileTree(const VOID *Tree);

// The value of a property as big-endian cells, or empty when the node or property is missing.
std::vector<UINT64> Cells64(const VOID *Fdt, const char *Path, const char *Property);
std::string StringProperty(const VOID *Fdt, const char *Path, const char *Property);
bool HasNode(const VOID *Fdt, const char *Path);
// The tree's memory reservations in order.
std::vector<std::pair<UINT64, UINT64>> Reservations(const VOID *Fdt);

std::string WithoutCarriageReturns(const std::string &Text);

class DeviceTreeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A model (made anew by SetUp with Config), bound as the loader, with its HOB list known.
  void MakeModel(const ModelConfig &Config);
  // Compiles Source (skipping the test when dtc cannot) and copies it into boot-services code
  // pages, as the loader reads a file; LoadedSize defaults to the whole blob.
  EFI_PHYSICAL_ADDRESS LoadTree(const std::string &Source);
  EFI_PHYSICAL_ADDRESS LoadBytes(const std::vector<UINT8> &Bytes);
  bool PagesFree(EFI_PHYSICAL_ADDRESS Address, UINTN Pages);
  // UpdateDeviceTree, remembering the tree it hands on: the kernel's pages go back to the model
  // when the test ends, so that its leak check sees only what the loader itself kept.
  EFI_STATUS Update(EFI_PHYSICAL_ADDRESS MemoryBase, const CHAR8 *CommandLine,
                    EFI_PHYSICAL_ADDRESS InitrdStart, UINT64 InitrdSize, EFI_PHYSICAL_ADDRESS *Tree,
                    UINTN *TreeSize);
  void ReleaseAll();
  // What went to the console and to the serial port, line ends as "\n".
  std::string Console();
  std::string Serial();

  ModelConfig Config_;
  std::unique_ptr<FirmwareModel> Model_;
  std::unique_ptr<StaticModuleBinding> Binding_;
  UINTN LoadedSize_ = 0;
  std::vector<EFI_PHYSICAL_ADDRESS> KernelTrees_;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> TestPages_;  // the test's own pages
};

// The tree most tests start from: a root with #address-cells/#size-cells 2, a "chosen" with a
// command line and RAM disk of its own, no memory node and no cpus.
extern const char kPlainTree[];
