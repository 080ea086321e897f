// The timing report, byte for byte on the model's serial log: phase records of a 1.2 MHz
// counter, records of other names, a counter that counts down, a phase still open, and no
// records at all (with and without the platform's performance table).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootkite/phase_times.h"
#include "common/debug/debug.h"
#include "platform/core/devices.h"
#include "platform/core/platform_tables.h"
#include "tests/support/static_module.h"

namespace {

struct Record {
  const char *Token;
  UINT64 Start;
  UINT64 End;
};

struct ReportCase {
  const char *Name;
  UINT64 CounterStart;
  UINT64 CounterEnd;
  UINT64 Frequency;
  std::vector<Record> Records;
  const char *Serial;
};

void PrintTo(const ReportCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

const ReportCase kCases[] = {
    {"DxeOfTwoPointFourMillionTicks",
     0,
     ~0ull,
     1200000,
     {{"DXE", 1000, 2401000}},
     "   DXE   2000 ms\r\nTotal Time = 2000 ms\r\n\r\n"},
    {"AllPhasesInRecordOrder",
     0,
     ~0ull,
     1200000,
     {{"PEI", 0, 600000}, {"DXE", 600000, 3000000}, {"BDS", 3000000, 3120000}},
     "   PEI    500 ms\r\n   DXE   2000 ms\r\n   BDS    100 ms\r\nTotal Time = 2600 ms\r\n\r\n"},
    {"OtherTokensAreNeitherPrintedNorCounted",
     0,
     ~0ull,
     1200000,
     {{"StartImage", 0, 12000000},
      {"dxe", 0, 12000000},
      {"DXE ", 0, 12000000},
      {"BDS", 1200, 2400},
      {"PEIM", 0, 12000000}},
     "   BDS      1 ms\r\nTotal Time = 1 ms\r\n\r\n"},
    {"MillisecondsRoundDown",
     0,
     ~0ull,
     1200000,
     {{"PEI", 0, 1199}, {"DXE", 0, 1199}},
     "   PEI      0 ms\r\n   DXE      0 ms\r\nTotal Time = 1 ms\r\n\r\n"},
    {"CounterCountingDown",
     ~0ull,
     0,
     1200000,
     {{"DXE", 5000000, 2600000}},
     "   DXE   2000 ms\r\nTotal Time = 2000 ms\r\n\r\n"},
    {"PhaseStillOpenIsSkipped",
     0,
     ~0ull,
     1200000,
     {{"PEI", 0, 1200000}, {"DXE", 1200000, 0}},
     "   PEI   1000 ms\r\nTotal Time = 1000 ms\r\n\r\n"},
    {"NoRecords", 0, ~0ull, 1200000, {}, "Total Time = 0 ms\r\n\r\n"},
};

class PhaseTimesTest : public ::testing::TestWithParam<ReportCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(UartSetUp(), EFI_SUCCESS);
    Model_.Devices().ClearSerialLog();
  }
  void TearDown() override { EXPECT_EQ(Model_.LeakReport(), ""); }

  FirmwareModel Model_;
  StaticModuleBinding Binding_{Model_, "Bootkite"};
};

TEST_P(PhaseTimesTest, PrintsTheReport) {
  const ReportCase &Case = GetParam();
  Model_.Tables().SetPerformanceCounter(Case.CounterStart, Case.CounterEnd, Case.Frequency);
  for (const Record &R : Case.Records) {
    Model_.Tables().AddPerformanceRecord(nullptr, R.Token, R.Start, R.End);
  }
  ReportPhaseTimes();
  EXPECT_EQ(Model_.Devices().SerialLog(), Case.Serial);
}

INSTANTIATE_TEST_SUITE_P(Records, PhaseTimesTest, ::testing::ValuesIn(kCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Without the platform's table (a real firmware that keeps no records) the report still has its
// total line.
TEST_F(PhaseTimesTest, WithoutThePerformanceTable) {
  ASSERT_EQ(Model_.InstallConfigurationTable(kPlatformPerformanceTableGuid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Model_.FindConfigurationTable(kPlatformPerformanceTableGuid), nullptr);
  ReportPhaseTimes();
  EXPECT_EQ(Model_.Devices().SerialLog(), "Total Time = 0 ms\r\n\r\n");
}

// A counter without a frequency breaks what the timer guarantees: the report says so through an
// assertion instead of dividing by zero, and still ends with its total line.
TEST_F(PhaseTimesTest, ZeroFrequencyIsAnAssertion) {
  Model_.Devices().SetAssertionBehaviour(DeviceModels::AssertionBehaviour::Return);
  Model_.Tables().SetPerformanceCounter(0, ~0ull, 0);
  Model_.Tables().AddPerformanceRecord(nullptr, "DXE", 0, 1000);
  ReportPhaseTimes();
  EXPECT_GT(Model_.Devices().AssertionCount(), 0u);
  const std::string &Log = Model_.Devices().SerialLog();
  EXPECT_NE(Log.find("ASSERT [Bootkite] phase_times.cpp("), std::string::npos) << Log;
  EXPECT_NE(Log.find("Total Time = 0 ms\r\n\r\n"), std::string::npos) << Log;
}

// The report runs after ExitBootServices: it must not call a boot service (no allocation).
TEST_F(PhaseTimesTest, RunsAfterTheBootServicesAreGone) {
  Model_.Tables().SetPerformanceCounter(0, ~0ull, 1200000);
  Model_.Tables().AddPerformanceRecord(nullptr, "PEI", 0, 2400000);
  UINTN Size = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  ASSERT_EQ(gBS->GetMemoryMap(&Size, nullptr, &MapKey, &DescriptorSize, &Version),
            EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Map(Size + 4 * DescriptorSize);
  Size = Map.size();
  ASSERT_EQ(gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &MapKey,
                              &DescriptorSize, &Version),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->ExitBootServices(gImageHandle, MapKey), EFI_SUCCESS);
  ReportPhaseTimes();
  EXPECT_EQ(Model_.Devices().SerialLog(), "   PEI   2000 ms\r\nTotal Time = 2000 ms\r\n\r\n");
  EXPECT_FALSE(Model_.BootServicesCalledAfterExit());
}

}  // namespace
