// Device-tree preparation on small trees compiled with dtc: what the loader refuses before
// libfdt walks it, what it writes into "chosen", the memory node, the reservations and the
// processor nodes, where the copy goes and how much room it gets, and the fallback to the input
// tree when the copy cannot be completed (swept over every allocation).
#include <libfdt.h>

#include <cstring>

#include "bootkite/core_table.h"
#include "bootkite/device_tree.h"
#include "bootkite/device_tree_cpus.h"
#include "bootkite/device_tree_move.h"
#include "bootkite/device_tree_reservations.h"
#include "bootkite/hob_walk.h"
#include "bootkite/loader_settings.h"
#include "device_tree_fixture.h"
#include "platform/core/alloc_sweep.h"
#include "platform/core/devices.h"
#include "platform/core/memory.h"
#include "platform/core/platform_tables.h"
#include "tests/support/leak_check.h"
#include "tests/support/memory_map.h"

namespace {

// Passed as the memory base in most tests; the relocation limit for the copy is counted from it.
constexpr UINT64 kBase = 0x40000000;
constexpr UINT64 MiB = 1ull << 20;

// An empty result is recorded as a non-fatal failure, so the test goes on; one that indexes into
// the bytes has to check the size itself.
std::vector<UINT8> Compiled(const std::string &Source) {
  std::string Why;
  std::vector<UINT8> Bytes = CompileDts(Source, &Why);
  EXPECT_FALSE(Bytes.empty()) << Why;
  return Bytes;
}

// Walks the direct children of the root, which sits at offset 0, in tree order. Names keep their
// unit address, so "memory@80000000" and "memory" stay distinct.
std::vector<std::string> RootChildren(const VOID *Fdt) {
  std::vector<std::string> Names;
  int Node;
  fdt_for_each_subnode(Node, Fdt, 0) {
    Names.push_back(fdt_get_name(Fdt, Node, nullptr));
  }
  return Names;
}

// Device tree header fields are big-endian whatever the host is: 16 is stored as 00 00 00 10. All
// four bytes from Offset on must lie inside the vector.
void PutBe32(std::vector<UINT8> *Bytes, size_t Offset, UINT32 Value) {
  for (int Byte = 0; Byte < 4; Byte++) {
    (*Bytes)[Offset + Byte] = static_cast<UINT8>(Value >> (24 - 8 * Byte));
  }
}

TEST_F(DeviceTreeTest, RefusesBytesThatAreNoWholeTreeBeforeLibfdtWalksThem) {
  const std::vector<UINT8> Good = Compiled(kPlainTree);
  // The cases below patch header fields up to offset 39 and cut the blob short, so it has to be
  // larger than the 40-byte header.
  ASSERT_GT(Good.size(), 100u);
  struct Case {
    const char *Name;
    std::vector<UINT8> Bytes;
    UINTN LoadedSize;
    std::string Message;
  };
  std::vector<Case> Cases;
  {
    std::vector<UINT8> B = Good;
    // One flipped byte of the magic number is enough; -9 is libfdt's FDT_ERR_BADMAGIC, while the
    // -8 in later cases is FDT_ERR_TRUNCATED.
    B[0] ^= 0xFF;
    Cases.push_back({"wrong magic", B, B.size(), "ERROR: Device Tree header not valid (err:-9)\n"});
  }
  // The blob itself is intact here and its header is all present; the loaded size alone is short,
  // which has a message of its own giving both byte counts.
  Cases.push_back({"a file shorter than its total size", Good, Good.size() / 2,
                   "ERROR: Incomplete FDT. Only " + std::to_string(Good.size() / 2) + "/" +
                       std::to_string(Good.size()) + " bytes have been loaded.\n"});
  // Three bytes do not even hold the four-byte magic number, so the check must compare the size
  // before it reads any field.
  Cases.push_back({"three bytes", Good, 3, "ERROR: Device Tree header not valid (err:-8)\n"});
  {
    // The structure block claimed to run past the bytes read.
    std::vector<UINT8> B = Good;
    // Offset 36 holds the structure block's size. The block starts after the header, so a size
    // equal to the whole file ends beyond it.
    PutBe32(&B, 36, static_cast<UINT32>(B.size()));
    Cases.push_back(
        {"a structure block past the end", B, B.size(), "ERROR: Device Tree header not valid"});
  }
  {
    // A total size too small for its own header.
    std::vector<UINT8> B = Good;
    // Offset 4 holds the total size; 16 is less than the 40 bytes the header takes.
    PutBe32(&B, 4, 16);
    Cases.push_back({"a total size below the header", B, B.size(),
                     "ERROR: Device Tree header not valid (err:-8)\n"});
  }
  {
    std::vector<UINT8> B = Good;
    // The strings block starts at offset 40 or later, so start plus size exceeds 0x7FFFFFFF: a sum
    // kept in a signed 32-bit integer would turn negative and slip past a simple bounds check.
    PutBe32(&B, 32, 0x7FFFFFF0);  // strings block size
    Cases.push_back(
        {"a strings block past the end", B, B.size(), "ERROR: Device Tree header not valid"});
  }
  {
    // The reservation map starting where the structure block does: its entries run into the
    // structure and libfdt's copy would move a negative length.
    std::vector<UINT8> B = Good;
    // Offset 16 holds the start of the reservation map, whose list ends with an all-zero entry;
    // moved here, no room is left for that entry ahead of the structure.
    PutBe32(&B, 16, fdt_off_dt_struct(Good.data()));
    Cases.push_back({"a reservation map without its end before the structure", B, B.size(),
                     "ERROR: Device Tree header not valid (err:-8)\n"});
  }
  {
    std::vector<UINT8> B = Good;
    // Offset 12 holds the start of the strings. The block still ends inside the file, so a bounds
    // check alone would accept it; what is wrong is the order of the blocks.
    PutBe32(&B, 12, fdt_off_dt_struct(Good.data()) - 8);  // strings before the structure
    Cases.push_back(
        {"strings before the structure", B, B.size(), "ERROR: Device Tree header not valid"});
  }
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeModel(Config_);
    // Only the bytes "read" are in the allocation, so an over-read shows under AddressSanitizer.
    std::vector<UINT8> Loaded(C.Bytes.begin(), C.Bytes.begin() + C.LoadedSize);
    // The tree lives in a host heap block of exactly the loaded size, not in the model's pages,
    // where rounding up to a page would hide a short over-read.
    std::unique_ptr<UINT8[]> Exact(new UINT8[Loaded.size()]);
    std::memcpy(Exact.get(), Loaded.data(), Loaded.size());
    EFI_PHYSICAL_ADDRESS Tree = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Exact.get());
    UINTN Size = C.LoadedSize;
    EXPECT_EQ(UpdateDeviceTree(kBase, "x", 0, 0, &Tree, &Size), EFI_INVALID_PARAMETER);
    // Address and size are passed in and out, and a refusal must leave both as they were, since
    // the caller still owns the input.
    EXPECT_EQ(Tree, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Exact.get()));
    EXPECT_EQ(Size, C.LoadedSize);
    // rfind with position 0 matches at the start only, so this is a prefix test: the messages
    // given without an error number accept whichever code libfdt reports.
    EXPECT_EQ(Console().rfind(C.Message, 0), 0u) << Console();
    EXPECT_EQ(Model_->LeakReport(), "");
  }
}

TEST_F(DeviceTreeTest, WritesTheCommandLineAndRamDiskIntoAPackedAlignedCopyLow) {
  EFI_PHYSICAL_ADDRESS Input = LoadTree(kPlainTree);
  // Kept apart from Size and Tree, which Update overwrites, because the input's old pages are
  // examined after the call.
  UINTN InputPages = EFI_SIZE_TO_PAGES(LoadedSize_);
  EFI_PHYSICAL_ADDRESS Tree = Input;
  UINTN Size = LoadedSize_;
  ASSERT_EQ(Update(kBase, "console=ttyAMA0 root=/dev/ram0", 0x48000000, 0x123456, &Tree, &Size),
            EFI_SUCCESS);
  ASSERT_NE(Tree, Input);
  const VOID *Fdt = reinterpret_cast<const VOID *>(Tree);
  EXPECT_EQ(fdt_check_header(Fdt), 0);
  EXPECT_EQ(Tree % LOADER_FDT_ALIGNMENT, 0u);
  // The end of the tree counts, not just its start: the whole copy has to lie under the limit
  // measured from the memory base.
  EXPECT_LT(Tree + Size, kBase + LOADER_FDT_RELOCATION_LIMIT);
  EXPECT_EQ(Size, fdt_totalsize(Fdt)) << "the size is the packed tree's";
  EXPECT_EQ(StringProperty(Fdt, "/chosen", "bootargs"), "console=ttyAMA0 root=/dev/ram0");
  EXPECT_EQ(Cells64(Fdt, "/chosen", "linux,initrd-start"), std::vector<UINT64>{0x48000000});
  // The end address is exclusive, start plus size: 0x48000000 + 0x123456 = 0x48123456.
  EXPECT_EQ(Cells64(Fdt, "/chosen", "linux,initrd-end"), std::vector<UINT64>{0x48123456});
  EXPECT_TRUE(PagesFree(Input, InputPages)) << "the tree read from a file is released";
  // The tree's own content came along; dtc reads the result as a whole tree.
  std::string Text = DecompileTree(Fdt);
  EXPECT_NE(Text.find("uart@9000000"), std::string::npos) << Text;
  EXPECT_NE(Text.find("bootargs = \"console=ttyAMA0 root=/dev/ram0\";"), std::string::npos) << Text;
  // dtc prints the 64-bit value as two 32-bit cells, high half first. Finding it in this form
  // shows that the property was written eight bytes wide.
  EXPECT_NE(Text.find("linux,initrd-start = <0x00 0x48000000>;"), std::string::npos) << Text;
  EXPECT_NE(Serial().find("BootArg: console=ttyAMA0 from-tree\n"), std::string::npos)
      << "the tree's own command line is shown in debug builds";
}

TEST_F(DeviceTreeTest, WhatTheLoaderWasNotGivenStaysAsTheTreeHadIt) {
  struct Case {
    const char *Name;
    const CHAR8 *CommandLine;
    UINT64 InitrdSize;
    std::string BootArgs;
    std::vector<UINT64> InitrdStart;
  };
  // The RAM disk address passed below is 0x50000000 in all three cases, so it is the size that
  // decides: with size 0 the tree keeps its 0x11110000, with 0x1000 the start is replaced while
  // the command line stays. An empty command line counts as none.
  const Case Cases[] = {
      {"no command line, no RAM disk", nullptr, 0, "console=ttyAMA0 from-tree", {0x11110000}},
      {"an empty command line", "", 0, "console=ttyAMA0 from-tree", {0x11110000}},
      {"a RAM disk only", nullptr, 0x1000, "console=ttyAMA0 from-tree", {0x50000000}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new model for each case also gives back the previous case's tree, so no pages or log text
    // carry over.
    MakeModel(Config_);
    EFI_PHYSICAL_ADDRESS Tree = LoadTree(kPlainTree);
    UINTN Size = LoadedSize_;
    ASSERT_EQ(Update(kBase, C.CommandLine, 0x50000000, C.InitrdSize, &Tree, &Size), EFI_SUCCESS);
    const VOID *Fdt = reinterpret_cast<const VOID *>(Tree);
    EXPECT_EQ(StringProperty(Fdt, "/chosen", "bootargs"), C.BootArgs);
    EXPECT_EQ(Cells64(Fdt, "/chosen", "linux,initrd-start"), C.InitrdStart);
  }

  // A tree without "chosen" gets one, and without a RAM disk no initrd property appears.
  MakeModel(Config_);
  EFI_PHYSICAL_ADDRESS Tree =
      LoadTree("/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>; };\n");
  UINTN Size = LoadedSize_;
  ASSERT_EQ(Update(kBase, "quiet", 0, 0, &Tree, &Size), EFI_SUCCESS);
  const VOID *Fdt = reinterpret_cast<const VOID *>(Tree);
  EXPECT_EQ(StringProperty(Fdt, "/chosen", "bootargs"), "quiet");
  EXPECT_EQ(StringProperty(Fdt, "/chosen", "linux,initrd-start"), "<none>");
  EXPECT_EQ(StringProperty(Fdt, "/chosen", "linux,initrd-end"), "<none>");
}

TEST_F(DeviceTreeTest, AMemoryNodeIsAddedOnlyWhenTheTreeHasNone) {
  // No memory node, two system-memory ranges: only the first is described.
  Model_->Tables().ClearResourceDescriptors();
  Model_->Tables().AddResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, 0, kBase, 512 * MiB);
  Model_->Tables().AddResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x100000000ull, 256 * MiB);
  // SetUp already read the HOB list, but the descriptors have changed since; it is read again
  // before the loader uses it.
  ASSERT_EQ(HobListInitialize(Model_->SystemTable()), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Tree = LoadTree(kPlainTree);
  UINTN Size = LoadedSize_;
  ASSERT_EQ(Update(kBase, nullptr, 0, 0, &Tree, &Size), EFI_SUCCESS);
  const VOID *Fdt = reinterpret_cast<const VOID *>(Tree);
  // The comparison is on the whole property: one pair, 0x40000000 and 0x20000000, so the second
  // range at 4 GiB must not appear as further cells.
  EXPECT_EQ(Cells64(Fdt, "/memory", "reg"), (std::vector<UINT64>{kBase, 512 * MiB}));
  EXPECT_EQ(StringProperty(Fdt, "/memory", "device_type"), "memory");
  EXPECT_EQ(StringProperty(Fdt, "/memory", "name"), "memory");
  EXPECT_EQ(Model_->Memory().OutstandingPoolAllocations(), 0u) << "the range list is freed";

  // A memory node with a unit address counts as the tree's own.
  MakeModel(Config_);
  Tree = LoadTree(R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>;
  memory@80000000 { device_type = "memory"; reg = <0 0x80000000 0 0x10000000>; };
};
)");
  Size = LoadedSize_;
  ASSERT_EQ(Update(kBase, nullptr, 0, 0, &Tree, &Size), EFI_SUCCESS);
  Fdt = reinterpret_cast<const VOID *>(Tree);
  // The exact list shows that no second memory node was added beside the existing one. "chosen"
  // comes first because libfdt inserts a new subnode ahead of those already there.
  EXPECT_EQ(RootChildren(Fdt), (std::vector<std::string>{"chosen", "memory@80000000"}));
  EXPECT_EQ(Cells64(Fdt, "/memory@80000000", "reg"), (std::vector<UINT64>{0x80000000, 0x10000000}));
}

TEST_F(DeviceTreeTest, FirmwareRegionsOfTheMemoryMapBecomeReservations) {
  // RAM then runs from 0x38000000 up to 0x48000000, which takes in the fixed addresses this test
  // allocates.
  ModelConfig Low;
  Low.RamBase = 0x38000000;
  Low.RamSize = 256 * MiB;
  MakeModel(Low);
  EFI_PHYSICAL_ADDRESS Acpi = 0x3F000000;
  ASSERT_EQ(Model_->BootServices()->AllocatePages(AllocateAddress, EfiACPIReclaimMemory, 3, &Acpi),
            EFI_SUCCESS);
  // The pages are the test's own, so they are listed here for ReleaseAll to give back; otherwise
  // they would still be outstanding when the model goes.
  TestPages_.emplace_back(Acpi, 3);
  EFI_PHYSICAL_ADDRESS Tree = LoadTree(kPlainTree);
  UINTN Size = LoadedSize_;
  ASSERT_EQ(Update(Low.RamBase, nullptr, 0, 0, &Tree, &Size), EFI_SUCCESS);
  const VOID *Fdt = reinterpret_cast<const VOID *>(Tree);
  // Three pages of 0x1000 make one entry of 0x3000. Exact equality also shows that the loader's
  // and boot services' own regions are not reserved.
  EXPECT_EQ(Reservations(Fdt), (std::vector<std::pair<UINT64, UINT64>>{{0x3F000000, 0x3000}}));
  EXPECT_NE(DecompileTree(Fdt).find("/memreserve/\t0x000000003f000000 0x0000000000003000;"),
            std::string::npos);

  // Each reservation takes 16 bytes of the room: a map of more firmware regions than fit is
  // reported one region at a time, and the ones that fit are kept.
  MakeModel(Low);
  for (UINT64 Region = 0; Region < 60; Region++) {
    // Taking every second page keeps the regions apart: they start at 0x3C000000, 0x3C002000 and
    // so on. Adjacent pages of one type could be reported as a single region, and there would no
    // longer be 60.
    EFI_PHYSICAL_ADDRESS At = Low.RamBase + 64 * MiB + Region * 2 * EFI_PAGE_SIZE;
    ASSERT_EQ(
        Model_->BootServices()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &At),
        EFI_SUCCESS);
    TestPages_.emplace_back(At, 1);
  }
  std::vector<UINT8> Bytes = Compiled(kPlainTree);
  // The reservations are added directly to a buffer with exactly the extra room, because a copy
  // made by Update may gain more from page rounding and would also spend some on other nodes.
  std::vector<UINT8> Small(Bytes.size() + DEVICE_TREE_EXTRA_ROOM);
  ASSERT_EQ(fdt_open_into(Bytes.data(), Small.data(), Small.size()), 0);
  // Running out of room is not an error for the caller: the status stays EFI_SUCCESS and each
  // region left out shows up as a warning.
  ASSERT_EQ(DeviceTreeReserveFirmwareMemory(Small.data()), EFI_SUCCESS);
  size_t Added = Reservations(Small.data()).size();
  EXPECT_EQ(Added, DEVICE_TREE_EXTRA_ROOM / 16);
  size_t Warnings = 0;
  // Counts the warnings; -3 is libfdt's FDT_ERR_NOSPACE. The step of one after a match moves the
  // search past it, without which the same warning would be found forever.
  for (size_t At = 0; (At = Console().find("Warning: Fail to add 'memreserve' (err:-3)\n", At)) !=
                      std::string::npos;
       At++) {
    Warnings++;
  }
  // Each region ends up either reserved or warned about, so none is dropped silently.
  EXPECT_EQ(Added + Warnings, 60u);
  EXPECT_EQ(Model_->Memory().OutstandingPoolAllocations(), 0u);
}

TEST(MustReserveForKernel, TheTypesTheKernelMustKeepOff) {
  struct Case {
    UINT32 Type;
    BOOLEAN Reserve;
  };
  // The last two values lie outside the enumerated types and are not reserved. 0x80000005 ends in
  // 5, the value of EfiRuntimeServicesCode, so the type has to be compared at its full width.
  const Case Cases[] = {
      {EfiReservedMemoryType, TRUE},
      {EfiLoaderCode, FALSE},
      {EfiLoaderData, FALSE},
      {EfiBootServicesCode, FALSE},
      {EfiBootServicesData, FALSE},
      {EfiRuntimeServicesCode, TRUE},
      {EfiRuntimeServicesData, TRUE},
      {EfiConventionalMemory, FALSE},
      {EfiUnusableMemory, TRUE},
      {EfiACPIReclaimMemory, TRUE},
      {EfiACPIMemoryNVS, TRUE},
      {EfiMemoryMappedIO, FALSE},
      {EfiMemoryMappedIOPortSpace, FALSE},
      {EfiPalCode, FALSE},
      {EfiPersistentMemory, FALSE},
      {EfiUnacceptedMemoryType, FALSE},
      {0x70000000, FALSE},
      {0x80000005, FALSE},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(MustReserveForKernel(C.Type), C.Reserve) << "type " << C.Type;
  }
}

// With two address cells and no size cells each reg is one 64-bit number, the core's MPIDR
// affinity. The psci node is there to show that other enable methods are left alone.
const char kSpinTableTree[] = R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>;
  cpus { #address-cells = <2>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0 0>; enable-method = "spin-table"; };
    cpu@1 { device_type = "cpu"; reg = <0 1>; enable-method = "spin-table"; };
    cpu@100 { device_type = "cpu"; reg = <0 0x100>; enable-method = "psci"; };
  };
};
)";

TEST_F(DeviceTreeTest, ProcessorNodesComeFromTheProcessorTable) {
  // Without a processor table no "cpus" node appears.
  EFI_PHYSICAL_ADDRESS Tree = LoadTree(kPlainTree);
  UINTN Size = LoadedSize_;
  ASSERT_EQ(Update(kBase, nullptr, 0, 0, &Tree, &Size), EFI_SUCCESS);
  EXPECT_FALSE(HasNode(reinterpret_cast<const VOID *>(Tree), "/cpus"));

  // With one, a tree without "cpus" gets a node per core named after its MPIDR.
  MakeModel(Config_);
  // Cluster and core combine as cluster << 8 | core, and the node name gives the result in
  // hexadecimal: {1, 3} becomes 0x103 and cpu@103.
  Model_->Tables().PublishCoreTable({{0, 0}, {0, 1}, {1, 0}, {1, 3}});
  Tree = LoadTree(kPlainTree);
  Size = LoadedSize_;
  ASSERT_EQ(Update(kBase, nullptr, 0, 0, &Tree, &Size), EFI_SUCCESS);
  const VOID *Fdt = reinterpret_cast<const VOID *>(Tree);
  EXPECT_EQ(StringProperty(Fdt, "/cpus", "name"), "cpus");
  int Cpus = fdt_path_offset(Fdt, "/cpus");
  // These two properties fix how the children's reg is read: two cells of address and no size,
  // hence a single value per core below.
  EXPECT_EQ(fdt_address_cells(Fdt, Cpus), 2);
  EXPECT_EQ(fdt_size_cells(Fdt, Cpus), 0);
  const std::pair<const char *, UINT64> Nodes[] = {
      {"/cpus/cpu@0", 0}, {"/cpus/cpu@1", 1}, {"/cpus/cpu@100", 0x100}, {"/cpus/cpu@103", 0x103}};
  for (const auto &[Path, Mpidr] : Nodes) {
    EXPECT_EQ(Cells64(Fdt, Path, "reg"), std::vector<UINT64>{Mpidr}) << Path;
    EXPECT_EQ(StringProperty(Fdt, Path, "device_type"), "cpu") << Path;
    EXPECT_EQ(StringProperty(Fdt, Path, "cpu-release-addr"), "<none>") << Path;
  }

  // The shipped setting has no spin table: existing nodes stay as they are even when they ask
  // for one.
  ASSERT_FALSE(LOADER_SPIN_TABLE_SUPPORT);
  MakeModel(Config_);
  // The entries match the three nodes of the tree, so a missing release address below comes from
  // the setting and not from a core that was not found.
  Model_->Tables().PublishCoreTable({{0, 0}, {0, 1}, {1, 0}});
  Tree = LoadTree(kSpinTableTree);
  Size = LoadedSize_;
  ASSERT_EQ(Update(kBase, nullptr, 0, 0, &Tree, &Size), EFI_SUCCESS);
  Fdt = reinterpret_cast<const VOID *>(Tree);
  EXPECT_EQ(StringProperty(Fdt, "/cpus/cpu@1", "cpu-release-addr"), "<none>");
  EXPECT_EQ(StringProperty(Fdt, "/cpus/cpu@1", "status"), "<none>");
}

TEST_F(DeviceTreeTest, WithTheSpinTableSpinTableNodesGetTheirMailboxes) {
  // Bit 31 is set in the register but not in the node's reg value of 1, so the loader has to leave
  // it out when it looks for its own core.
  Model_->Devices().Cpu().SetMpidr(0x80000001);  // the loader runs on cluster 0, core 1
  Model_->Tables().PublishCoreTable({{0, 0}, {0, 1}, {1, 0}, {0, 2}});
  CORE_TABLE *Table = FindCoreTable();
  ASSERT_NE(Table, nullptr);
  std::vector<UINT8> Bytes = Compiled(kSpinTableTree);
  std::vector<UINT8> Buffer(Bytes.size() + 512);
  ASSERT_EQ(fdt_open_into(Bytes.data(), Buffer.data(), Buffer.size()), 0);
  // Called directly with TRUE, since the shipped setting keeps UpdateDeviceTree from taking this
  // path.
  ASSERT_EQ(DeviceTreeDescribeCores(Buffer.data(), Table, TRUE), EFI_SUCCESS);
  const VOID *Fdt = Buffer.data();
  EXPECT_EQ(Cells64(Fdt, "/cpus/cpu@0", "cpu-release-addr"),
            std::vector<UINT64>{Table->Entries[0].ReleaseAddress});
  // A core other than the running one waits at its mailbox and is marked "disabled" until
  // released. The boot core, cpu@1, gets a release address as well but no status.
  EXPECT_EQ(StringProperty(Fdt, "/cpus/cpu@0", "status"), "disabled");
  EXPECT_EQ(Cells64(Fdt, "/cpus/cpu@1", "cpu-release-addr"),
            std::vector<UINT64>{Table->Entries[1].ReleaseAddress});
  EXPECT_EQ(StringProperty(Fdt, "/cpus/cpu@1", "status"), "<none>") << "the boot core";
  EXPECT_EQ(StringProperty(Fdt, "/cpus/cpu@100", "cpu-release-addr"), "<none>")
      << "another enable method";
  // The table's {0, 2} has no node in the tree: once a cpus node exists the loader fills in its
  // children and adds none.
  EXPECT_FALSE(HasNode(Fdt, "/cpus/cpu@2")) << "an existing cpus node gets no new nodes";
}

TEST_F(DeviceTreeTest, TheCopyNeverGrowsPastItsPages) {
  struct Case {
    const char *Name;
    UINT64 MemoryBase;
    bool BelowLimit;
  };
  // With a memory base whose relocation limit lies below the RAM nothing fits there: the copy
  // goes anywhere, with the warnings.
  const Case Cases[] = {{"below the limit", kBase, true}, {"anywhere", 0, false}};
  std::vector<UINT8> Bytes = Compiled(kPlainTree);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeModel(Config_);
    EFI_PHYSICAL_ADDRESS Tree = 0;
    EFI_PHYSICAL_ADDRESS Allocation = 0;
    UINTN AllocationSize = 0;
    // Three results come back: the aligned tree, the start of the pages it lies in and their size
    // in bytes. Aligning may place the tree some way into its allocation, so the first two can
    // differ.
    ASSERT_EQ(MoveDeviceTree(C.MemoryBase, Bytes.data(), Bytes.size(), &Tree, &AllocationSize,
                             &Allocation),
              EFI_SUCCESS);
    EXPECT_EQ(Tree % LOADER_FDT_ALIGNMENT, 0u);
    EXPECT_GE(Tree, Allocation);
    // libfdt may use the whole total size it was given: it must end with the pages.
    EXPECT_LE(Tree + fdt_totalsize(reinterpret_cast<VOID *>(Tree)), Allocation + AllocationSize);
    // The room for later edits is already part of the total size, which is how libfdt knows how
    // far it may grow the tree.
    EXPECT_GE(fdt_totalsize(reinterpret_cast<VOID *>(Tree)), Bytes.size() + DEVICE_TREE_EXTRA_ROOM);
    // Comparing with the flag tests both ways: a copy that should fit low must be low, and the
    // other must really end above the limit.
    EXPECT_EQ(Allocation + AllocationSize <= C.MemoryBase + LOADER_FDT_RELOCATION_LIMIT,
              C.BelowLimit);
    const std::string Log = Serial();
    EXPECT_EQ(Log.find("Warning: Failed to load FDT below address 0x20000000 (Out of Resources). "
                       "Will try again at a random address anywhere.\n") != std::string::npos,
              !C.BelowLimit)
        << Log;
    EXPECT_EQ(Log.find("WARNING: Loaded FDT at random address 0x") != std::string::npos,
              !C.BelowLimit);
    // The pages are freed from Allocation, not from Tree, which may lie further in.
    EXPECT_EQ(Model_->BootServices()->FreePages(Allocation, EFI_SIZE_TO_PAGES(AllocationSize)),
              EFI_SUCCESS);
  }
}

// Not a fixture test: the sweep hands its own model to each run, so binding, HOB list and the
// check for dtc are done here.
TEST(DeviceTreeFallback, AnyFailureAfterTheCheckHandsTheKernelTheInputTree) {
  std::string Why;
  std::vector<UINT8> Bytes = CompileDts(kPlainTree, &Why);
  if (Bytes.empty()) {
    GTEST_SKIP() << Why;
  }
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &M) {
    // With a processor table and a tree without cpus, the runs also reach the code that creates
    // processor nodes.
    M.Tables().PublishCoreTable({{0, 0}, {0, 1}});
    // The range list's entries come from the pool the platform guarantees: its assertion is
    // expected there and only there.
    M.Devices().SetAssertionBehaviour(DeviceModels::AssertionBehaviour::Return);
  };
  // Returns TRUE for a completed copy and FALSE for anything less, while the expectations inside
  // check that a run that fell back did so properly.
  Sweep.Scenario = [&Bytes](FirmwareModel &M) {
    StaticModuleBinding Binding(M, "Bootkite");
    HobListInitialize(M.SystemTable());
    EFI_PHYSICAL_ADDRESS Input = 0;
    UINTN Pages = EFI_SIZE_TO_PAGES(Bytes.size());
    if (M.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Input) !=
        EFI_SUCCESS) {
      // Here the test's own allocation failed before the loader ran, so there is nothing to check
      // and no failure is recorded.
      return false;
    }
    std::memcpy(reinterpret_cast<void *>(Input), Bytes.data(), Bytes.size());
    EFI_PHYSICAL_ADDRESS Tree = Input;
    UINTN Size = Bytes.size();
    EFI_STATUS Status = UpdateDeviceTree(kBase, "quiet", 0, 0, &Tree, &Size);
    // A failed allocation inside the loader must not surface as an error: the kernel can still
    // boot with the input tree, so any other status fails the test.
    if (Status != EFI_SUCCESS) {
      ADD_FAILURE() << "status " << Status;
      return false;
    }
    const VOID *Fdt = reinterpret_cast<const VOID *>(Tree);
    // The address tells the outcomes apart, since the input's pages stay allocated until a copy is
    // complete and a copy cannot share their address.
    bool Completed = Tree != Input;
    if (!Completed) {
      // The fallback: the input, unchanged, still the caller's.
      EXPECT_EQ(Size, fdt_totalsize(Fdt));
      // A byte comparison catches a loader that edited the input in place before giving up.
      EXPECT_EQ(std::memcmp(Fdt, Bytes.data(), Bytes.size()), 0);
    } else {
      EXPECT_EQ(StringProperty(Fdt, "/chosen", "bootargs"), "quiet");
      EXPECT_TRUE(HasNode(Fdt, "/cpus/cpu@1"));
    }
    // Whatever came out belongs to the kernel; the test hands it back so the leak check sees
    // only what the loader forgot.
    const std::string &Serial = M.Devices().SerialLog();
    for (size_t At = 0; (At = Serial.find("ASSERT [", At)) != std::string::npos; At++) {
      // The expected prefix is 29 characters long, and each assertion in the log has to start with
      // it; one from another source fails the run and prints the log from there on.
      EXPECT_EQ(Serial.compare(At, 29, "ASSERT [Bootkite] ram_ranges."), 0) << Serial.substr(At);
    }
    // On completion the loader has already released the input, so the new tree alone is freed; in
    // the fallback the input is still allocated and its page count is known.
    if (Completed) {
      EXPECT_TRUE(FreeBootServicesPagesAt(M, Tree));
    } else {
      M.BootServices()->FreePages(Input, Pages);
    }
    return Completed;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Guards against a sweep that passes because it hardly failed anything: more than two
  // allocations must have been made to fail.
  EXPECT_GT(Result.FailurePointsTried, 2u);
}

}  // namespace
