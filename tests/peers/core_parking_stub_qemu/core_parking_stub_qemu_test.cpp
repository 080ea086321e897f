// The parking stub run by real cores: QEMU's virt machine with 18 cores (a GICv3 numbers 16 per
// cluster, so the last two sit in cluster 1) starts every secondary core at the copied stub. Each
// must wait while its slot is empty and then leave through slot Aff0 + 4 x Aff1 of the mailbox
// whose base it read at offset 72, with x0-x3 cleared.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/command_output.h"

namespace {

TEST(CoreParkingStubOnQemu, EachCoreLeavesThroughItsOwnSlotWithClearedRegisters) {
  CommandResult Probe = RunCommand("command -v qemu-system-aarch64");
  if (!Probe.Started || Probe.ExitCode != 0) {
    GTEST_SKIP() << "qemu-system-aarch64 is not installed (package qemu-system-arm)";
  }
  CommandResult R = RunCommand(
      "timeout 60 qemu-system-aarch64 -M virt,gic-version=3 -cpu cortex-a57 -smp 18 -m 256M "
      "-display none -monitor none -serial stdio -nic none -no-reboot -kernel " PARK_IMAGE " 2>&1");
  ASSERT_TRUE(R.Started);
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  ASSERT_NE(R.Output.find("park run done"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("parked cores waited"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("cpu_on failed"), std::string::npos) << R.Output;

  std::regex Line("core 0x([0-9a-f]+) slot 0x([0-9a-f]+) registers 0x([0-9a-f]+)");
  std::map<unsigned long, unsigned long> SlotOf;
  std::istringstream Lines(R.Output);
  std::string Text;
  std::smatch M;
  while (std::getline(Lines, Text)) {
    if (!std::regex_search(Text, M, Line)) {
      continue;
    }
    unsigned long Mpidr = std::stoul(M[1], nullptr, 16);
    SlotOf[Mpidr] = std::stoul(M[2], nullptr, 16);
    EXPECT_EQ(std::stoul(M[3], nullptr, 16), 0u) << "x0-x3 of core " << std::hex << Mpidr;
  }
  ASSERT_EQ(SlotOf.size(), 17u) << R.Output;
  for (const auto &[Mpidr, Slot] : SlotOf) {
    unsigned long Expected = (Mpidr & 0xFF) + 4 * ((Mpidr >> 8) & 0xFF);
    EXPECT_EQ(Slot, Expected) << "core 0x" << std::hex << Mpidr;
  }
  EXPECT_EQ(SlotOf.at(0x100), 4u) << "cluster 1, core 0";
  EXPECT_EQ(SlotOf.at(0x101), 5u) << "cluster 1, core 1";
}

}  // namespace
