// What a download leaves behind: the DHCP4 instance stopped, then the DHCP4 child and after it
// the MTFTP4 child destroyed (each closed first, or its destruction would fail), no event, no
// open protocol and no pool allocation, after a success and after a failure; and the same
// through every failing allocation of a download, with and without a second read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/core/alloc_sweep.h"
#include "platform/core/events.h"
#include "platform/core/memory.h"
#include "platform/core/protocol_db.h"
#include "tests/support/leak_check.h"
#include "tftp_platform.h"

namespace {

// Gives the sequence number of the first matching call, or 0 when there is none, so recorded
// numbers have to start above 0. The test compares numbers from the DHCP4 and the MTFTP4 list with
// each other, which needs both doubles to count in one common sequence.
uint64_t SequenceOf(const std::vector<Dhcp4Call> &Calls, Dhcp4Member Member) {
  for (const Dhcp4Call &Call : Calls) {
    if (Call.Member == Member) {
      return Call.Sequence;
    }
  }
  return 0;
}

uint64_t SequenceOf(const std::vector<Mtftp4Call> &Calls, Mtftp4Member Member) {
  for (const Mtftp4Call &Call : Calls) {
    if (Call.Member == Member) {
      return Call.Sequence;
    }
  }
  return 0;
}

TEST(TftpCleanupTest, ChildrenGoInOrderAndNothingIsLeftOpen) {
  struct Case {
    const char *Name;
    // When false, no file is added to the server, and the read itself fails with EFI_TFTP_ERROR
    // after both children have been made.
    bool Served;
    EFI_STATUS Expected;
  } Cases[] = {
      {"download", true, EFI_SUCCESS},
      {"failed read", false, EFI_TFTP_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Model;
    auto Platform = std::make_unique<TftpPlatform>(Model);
    if (C.Served) {
      Platform->Serve(PatternBytes(9000), "9000");
    }
    // The three baselines are taken after the platform is built and the file is served, so that
    // what these hold themselves is not mistaken for something the download left.
    size_t Events = Model.Events().OpenEventCount();
    size_t Pool = Model.Memory().OutstandingPoolAllocations();
    size_t Handles = Model.Protocols().Handles().size();
    TftpLoad Load = Platform->Fetch(kDhcpPath);
    ASSERT_EQ(Load.Status, C.Expected);
    // A successful download hands its pages to the caller, so the test returns them; a failed one
    // has none to return.
    if (Load.Status == EFI_SUCCESS) {
      gBS->FreePages(Load.Address, EFI_SIZE_TO_PAGES(Load.Size));
    }

    const auto &Dhcp = Platform->Dhcp().Calls();
    const auto &Mtftp = Platform->Mtftp().Calls();
    uint64_t Stop = SequenceOf(Dhcp, Dhcp4Member::Stop);
    uint64_t DhcpGone = SequenceOf(Dhcp, Dhcp4Member::DestroyChild);
    uint64_t MtftpGone = SequenceOf(Mtftp, Mtftp4Member::DestroyChild);
    // SequenceOf finds the first read, which is also the last one here because neither case leads
    // to a second read.
    uint64_t LastRead = SequenceOf(Mtftp, Mtftp4Member::ReadFile);
    // A missing Stop would give 0, which is ruled out before the order is compared.
    EXPECT_NE(Stop, 0u);
    EXPECT_LT(LastRead, Stop) << "nothing is stopped before the read";
    EXPECT_LT(Stop, DhcpGone);
    EXPECT_LT(DhcpGone, MtftpGone);
    EXPECT_EQ(Platform->Dhcp().CountOf(Dhcp4Member::DestroyChild), 1u);
    EXPECT_EQ(Platform->Mtftp().CountOf(Mtftp4Member::DestroyChild), 1u);
    // A child still held would have refused to go.
    for (const auto &Call : Dhcp) {
      EXPECT_FALSE(Call.Member == Dhcp4Member::DestroyChild && Call.Result != EFI_SUCCESS);
    }
    for (const auto &Call : Mtftp) {
      EXPECT_FALSE(Call.Member == Mtftp4Member::DestroyChild && Call.Result != EFI_SUCCESS);
    }
    EXPECT_EQ(Platform->Dhcp().LiveChildren(), 0u);
    EXPECT_EQ(Platform->Mtftp().LiveChildren(), 0u);
    EXPECT_EQ(Model.Protocols().Handles().size(), Handles) << "the child handles are gone";
    EXPECT_EQ(Model.Events().OpenEventCount(), Events);
    EXPECT_EQ(Model.Memory().OutstandingPoolAllocations(), Pool);
    for (EFI_HANDLE Handle : Model.Protocols().Handles()) {
      for (const EFI_GUID &Guid : Model.Protocols().ProtocolsOn(Handle)) {
        for (const OpenInfo &Open : Model.Protocols().OpenInformation(Handle, Guid)) {
          // The attribute is tested as a bit, so an open that combines BY_DRIVER with another
          // attribute is caught too. Opens by other agents, or by the loader without that bit, are
          // not counted.
          EXPECT_FALSE(Open.Agent == gImageHandle &&
                       (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0)
              << "the loader still holds a protocol";
        }
      }
    }
    Platform.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }
}

void Sweep(const char *Name, const std::u16string &Path, size_t Size,
           std::optional<std::string> Tsize) {
  // Declared outside the three lambdas because Setup builds it, Scenario uses it and Teardown
  // destroys it. They capture it by reference, which holds because Run.Run() ends before this
  // function returns.
  std::unique_ptr<TftpPlatform> Platform;
  Bytes Content = PatternBytes(Size);
  AllocationSweep Run;
  Run.Setup = [&](FirmwareModel &M) {
    Platform = std::make_unique<TftpPlatform>(M);
    Platform->Serve(Content, Tsize);
  };
  Run.Scenario = [&](FirmwareModel &) {
    TftpLoad Load = Platform->Fetch(Path, AllocateMaxAddress, 0x60000000);
    // A run passes in one of two ways: the download fails with both children gone and the address
    // at 0, or it succeeds with the right bytes. An allocation whose failure the download survives
    // is therefore accepted.
    if (EFI_ERROR(Load.Status)) {
      return Platform->Dhcp().LiveChildren() == 0 && Platform->Mtftp().LiveChildren() == 0 &&
             Load.Address == 0;
    }
    bool Same = RamBytes(Load.Address, Load.Size) == Content;
    gBS->FreePages(Load.Address, EFI_SIZE_TO_PAGES(Load.Size));
    return Same;
  };
  // Without this reset, the next Setup would construct its new platform while the old one still
  // existed, since the assignment destroys the old one last.
  Run.Teardown = [&](FirmwareModel &) { Platform.reset(); };
  AllocationSweepResult Result = Run.Run();
  EXPECT_TRUE(Result.Ok()) << Name << "\n" << Result.Text();
  // Guards against a sweep that passes merely because it reached hardly any allocations.
  EXPECT_GE(Result.FailurePointsTried, 5u) << Name;
}

TEST(TftpCleanupTest, EveryFailedAllocationOfADownloadIsUnwound) {
  Sweep("DHCP, announced size", kDhcpPath, 9000, "9000");
  Sweep("static, announced too small: a second read", kStaticPath, 9000, "1000");
  Sweep("DHCP, no size", kDhcpPath, 120000, std::nullopt);
}

}  // namespace
