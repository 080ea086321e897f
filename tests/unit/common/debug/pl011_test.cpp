// The PL011 on the recording model: the register program of Pl011Configure for each line
// setting, FIFO depth and divisor source, the untouched UART on a bad request, polled transmit,
// and the UART set-up from the board settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"
#include "common/debug/pl011.h"
#include "common/lib/globals.h"
#include "tests/support/recording_access.h"

namespace {

using test_support::MmioAccess;

// Runs the PL011 code against a recorder and compares register accesses, values and order
// included, with what each request calls for. One table holds accepted requests with the register
// values and the arguments handed back; another holds refused ones, which must change neither
// registers nor arguments. The remaining tests cover a missing argument, polled transmit and the
// set-up that takes its values from the settings. The fixture fixes base, clock and default rate
// so that expected divisors do not depend on the board, but a test must install Settings itself
// before they apply.
constexpr UINT64 kBase = 0x09000000;

class DebugPl011 : public ::testing::Test {
 protected:
  void SetUp() override {
    gModuleName = "Bootkite";
    DebugSettingsSet(nullptr);
    Settings = *DebugSettingsBoard();
    // Matches the address the recorder listens on, so an assertion line printed under these
    // settings is recorded too.
    Settings.UartBase = kBase;
    Settings.UartClockHz = 24000000;
    Settings.UartDefaultBaudRate = 115200;
  }
  void TearDown() override { DebugSettingsSet(nullptr); }

  DEBUG_SETTINGS Settings{};
  test_support::RecordingAccess Access{kBase};
};

// Builds the record expected for one 32-bit register write, for comparison with the recorder's
// list.
MmioAccess Write32(UINT64 Offset, UINT32 Value) {
  return {MmioAccess::kWrite, kBase + Offset, 32, Value};
}

// One accepted request and its outcome. The arguments are passed by pointer and overwritten, so
// the fields ending in Used hold what the caller finds afterwards, with defaults replaced by real
// values.
struct ConfigureCase {
  const char *Name;
  // Request.
  UINT64 Baud;
  UINT32 Fifo, Parity, DataBits, StopBits;
  UINT32 FixedInteger, FixedFraction, Revision;
  // Result.
  UINT32 LineControl, Ibrd, Fbrd;
  UINT64 BaudUsed;
  UINT32 FifoUsed, ParityUsed, DataBitsUsed, StopBitsUsed;
};

// LCR_H adds up from its parts: 0x60 for 8 data bits plus 0x10 for the FIFO gives 0x70, and 7E2
// without FIFO is 0x40 + 0x08 + 0x06 = 0x4E. A FIFO request of 0 or at least 32 turns it on and
// reports 16 for revision 2 and 32 for revisions 3 and 4; 1 to 31 turns it off and reports 1. For
// a computed rate, 96000000 / 115200 = 833, which is 13 * 64 + 1, hence IBRD 13 and FBRD 1.
const ConfigureCase kConfigureCases[] = {
    // name                  baud  fifo par dat stp fixI fixF rev  LCR_H  IBRD FBRD baud' fifo' p'
    // d' s'
    {"board default, rev 3", 115200, 0, 1, 8, 1, 10, 26, 3, 0x70, 10, 26, 115200, 32, 1, 8, 1},
    {"board default, rev 2", 115200, 0, 1, 8, 1, 10, 26, 2, 0x70, 10, 26, 115200, 16, 1, 8, 1},
    {"revision 4", 115200, 0, 1, 8, 1, 10, 26, 4, 0x70, 10, 26, 115200, 32, 1, 8, 1},
    {"fifo 32", 115200, 32, 1, 8, 1, 10, 26, 3, 0x70, 10, 26, 115200, 32, 1, 8, 1},
    {"fifo 64, rev 2", 115200, 64, 1, 8, 1, 10, 26, 2, 0x70, 10, 26, 115200, 16, 1, 8, 1},
    {"fifo 1 to 31 is off", 115200, 16, 1, 8, 1, 10, 26, 3, 0x60, 10, 26, 115200, 1, 1, 8, 1},
    {"fifo 31", 115200, 31, 1, 8, 1, 10, 26, 3, 0x60, 10, 26, 115200, 1, 1, 8, 1},
    {"parity default", 115200, 0, 0, 8, 1, 10, 26, 3, 0x70, 10, 26, 115200, 32, 1, 8, 1},
    {"parity even", 115200, 0, 2, 8, 1, 10, 26, 3, 0x76, 10, 26, 115200, 32, 2, 8, 1},
    {"parity odd", 115200, 0, 3, 8, 1, 10, 26, 3, 0x72, 10, 26, 115200, 32, 3, 8, 1},
    {"parity mark", 115200, 0, 4, 8, 1, 10, 26, 3, 0xF6, 10, 26, 115200, 32, 4, 8, 1},
    {"parity space", 115200, 0, 5, 8, 1, 10, 26, 3, 0xF2, 10, 26, 115200, 32, 5, 8, 1},
    {"data bits default", 115200, 0, 1, 0, 1, 10, 26, 3, 0x70, 10, 26, 115200, 32, 1, 8, 1},
    {"data bits 7", 115200, 0, 1, 7, 1, 10, 26, 3, 0x50, 10, 26, 115200, 32, 1, 7, 1},
    {"data bits 6", 115200, 0, 1, 6, 1, 10, 26, 3, 0x30, 10, 26, 115200, 32, 1, 6, 1},
    {"data bits 5", 115200, 0, 1, 5, 1, 10, 26, 3, 0x10, 10, 26, 115200, 32, 1, 5, 1},
    {"stop bits default", 115200, 0, 1, 8, 0, 10, 26, 3, 0x70, 10, 26, 115200, 32, 1, 8, 1},
    {"two stop bits", 115200, 0, 1, 8, 3, 10, 26, 3, 0x78, 10, 26, 115200, 32, 1, 8, 3},
    {"7E2 without fifo", 115200, 8, 2, 7, 3, 10, 26, 3, 0x4E, 10, 26, 115200, 1, 2, 7, 3},
    // A fixed divisor ignores the requested rate, which is reported back unchanged.
    {"fixed divisor, 9600 asked", 9600, 0, 1, 8, 1, 10, 26, 3, 0x70, 10, 26, 9600, 32, 1, 8, 1},
    // No fixed divisor: (24 MHz * 4) / baud, integer part >> 6, fraction & 0x3F.
    {"computed 115200", 115200, 0, 1, 8, 1, 0, 0, 3, 0x70, 13, 1, 115200, 32, 1, 8, 1},
    {"computed default rate", 0, 0, 1, 8, 1, 0, 0, 3, 0x70, 13, 1, 115200, 32, 1, 8, 1},
    {"computed 9600", 9600, 0, 1, 8, 1, 0, 0, 3, 0x70, 156, 16, 9600, 32, 1, 8, 1},
    {"computed 38400", 38400, 0, 1, 8, 1, 0, 0, 3, 0x70, 39, 4, 38400, 32, 1, 8, 1},
};

TEST_F(DebugPl011, ConfigureProgramsTheRegisters) {
  for (const ConfigureCase &Row : kConfigureCases) {
    SCOPED_TRACE(Row.Name);
    Settings.UartFixedIntegerDivisor = Row.FixedInteger;
    Settings.UartFixedFractionalDivisor = Row.FixedFraction;
    // Installed again for each row, after the divisors are changed, because the divisor source
    // comes from the settings and not from the arguments.
    DebugSettingsSet(&Settings);
    Access.Clear();
    Access.SetPl011Revision(Row.Revision);

    UINT64 Baud = Row.Baud;
    // Copies, since the call writes the values it used back through the pointers.
    UINT32 Fifo = Row.Fifo, Parity = Row.Parity, DataBits = Row.DataBits, StopBits = Row.StopBits;
    ASSERT_EQ(Pl011Configure(kBase, &Baud, &Fifo, &Parity, &DataBits, &StopBits), EFI_SUCCESS);

    // The order matters on a PL011: new divisor values take effect only with a write to LCR_H, so
    // that follows IBRD and FBRD. Writing RSR clears the receive errors. The control register
    // comes last, where 0x301 enables the UART, the transmitter and the receiver.
    std::vector<MmioAccess> Expected = {
        Write32(PL011_UARTIBRD, Row.Ibrd),
        Write32(PL011_UARTFBRD, Row.Fbrd),
        Write32(PL011_UARTLCR_H, Row.LineControl),
        Write32(PL011_UARTRSR, 0),
        Write32(PL011_UARTCR, 0x301),
    };
    EXPECT_EQ(Access.Writes(), Expected);
    // Reads are covered here as well, but only for width and alignment; the list above fixes the
    // writes alone.
    for (const MmioAccess &Each : Access.Accesses()) {
      EXPECT_EQ(Each.Width, 32u);
      EXPECT_EQ(Each.Address % 4, 0u);
    }
    EXPECT_EQ(Baud, Row.BaudUsed);
    EXPECT_EQ(Fifo, Row.FifoUsed);
    EXPECT_EQ(Parity, Row.ParityUsed);
    EXPECT_EQ(DataBits, Row.DataBitsUsed);
    EXPECT_EQ(StopBits, Row.StopBitsUsed);
  }
}

TEST_F(DebugPl011, BadRequestTouchesNoRegisterAndKeepsTheArguments) {
  struct Row {
    const char *Name;
    UINT64 Baud;
    UINT32 Parity, DataBits, StopBits, FixedInteger;
  };
  // Rows with a fixed divisor of 10 can fail only on the line setting, as the rate is then
  // ignored. The two rate rows use 0 to force the computation: 96000000 / 2000000 = 48 gives an
  // integer part of 0, and a rate of 1 gives 1500000, beyond 16 bits.
  const Row Rows[] = {
      {"data bits 9", 115200, 1, 9, 1, 10},
      {"data bits 4", 115200, 1, 4, 1, 10},
      {"data bits 1", 115200, 1, 1, 1, 10},
      {"parity 6", 115200, 6, 8, 1, 10},
      {"parity 0xFFFFFFFF", 115200, 0xFFFFFFFF, 8, 1, 10},
      {"stop bits 2 (one and a half)", 115200, 1, 8, 2, 10},
      {"stop bits 4", 115200, 1, 8, 4, 10},
      // Rates the 16-bit integer divisor cannot give at 24 MHz.
      {"rate too high", 2000000, 1, 8, 1, 0},
      {"rate too low", 1, 1, 8, 1, 0},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    Settings.UartFixedIntegerDivisor = Case.FixedInteger;
    DebugSettingsSet(&Settings);
    Access.Clear();
    UINT64 Baud = Case.Baud;
    UINT32 Fifo = 0, Parity = Case.Parity, DataBits = Case.DataBits, StopBits = Case.StopBits;
    EXPECT_EQ(Pl011Configure(kBase, &Baud, &Fifo, &Parity, &DataBits, &StopBits),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Access.Writes().empty());
    EXPECT_EQ(Baud, Case.Baud);
    // An accepted request would have replaced the 0 with a depth, so this shows that nothing is
    // handed back before the whole request is checked.
    EXPECT_EQ(Fifo, 0u);
    EXPECT_EQ(Parity, Case.Parity);
    EXPECT_EQ(DataBits, Case.DataBits);
    EXPECT_EQ(StopBits, Case.StopBits);
  }
  EXPECT_EQ(Access.DeadLoopCalls(), 0u);  // a bad request is a status, not an assertion
}

TEST_F(DebugPl011, MissingArgumentIsAnAssertionAndAnError) {
  // Sends the assertion line to kBase, where the recorder can see it.
  DebugSettingsSet(&Settings);
  UINT64 Baud = 115200;
  UINT32 Fifo = 0, Parity = 1, DataBits = 8;
  // The recorder's loop returns, so the call carries on past the assertion and its error status
  // can be checked too.
  EXPECT_EQ(Pl011Configure(kBase, &Baud, &Fifo, &Parity, &DataBits, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access.SerialLog().rfind("ASSERT [Bootkite] pl011.cpp(", 0), 0u) << Access.SerialLog();
  EXPECT_EQ(Access.DeadLoopCalls(), 1u);
  // The log cannot be empty here because the assertion text itself goes through the UART; data
  // register writes are therefore allowed and writes to other registers are not.
  for (const MmioAccess &Each : Access.Writes()) {
    EXPECT_EQ(Each.Address, kBase + PL011_UARTDR) << "only the assertion line is written";
  }
}

TEST_F(DebugPl011, TransmitWaitsWhileTheFifoIsFull) {
  // The first three flag reads report a full FIFO and later ones a free one.
  Access.SetTransmitFullReads(3);
  const UINT8 Bytes[] = {'o', 'k'};
  EXPECT_EQ(Pl011Transmit(kBase, Bytes, 2), 2u);
  const MmioAccess FlagFull{MmioAccess::kRead, kBase + PL011_UARTFR, 32, PL011_UARTFR_TXFF};
  const MmioAccess FlagFree{MmioAccess::kRead, kBase + PL011_UARTFR, 32, 0};
  // The flag is polled again before the second byte, not once for the whole buffer. Data goes out
  // as 8-bit writes, unlike the 32-bit configuration writes.
  std::vector<MmioAccess> Expected = {
      FlagFull,
      FlagFull,
      FlagFull,
      FlagFree,
      {MmioAccess::kWrite, kBase, 8, 'o'},
      FlagFree,
      {MmioAccess::kWrite, kBase, 8, 'k'},
  };
  EXPECT_EQ(Access.Accesses(), Expected);
  EXPECT_EQ(Access.SerialLog(), "ok");

  Access.Clear();
  EXPECT_EQ(Pl011Transmit(kBase, Bytes, 0), 0u);
  // With no bytes to send, not even the flag register is read.
  EXPECT_TRUE(Access.Accesses().empty());
}

TEST_F(DebugPl011, UartSetUpAndSendUseTheBoardSettings) {
  const DEBUG_SETTINGS *Board = DebugSettingsBoard();
  DebugSettingsSet(nullptr);
  // Records in place of the fixture's recorder, at the board's own base, which need not be kBase.
  test_support::RecordingAccess BoardUart(Board->UartBase);
  ASSERT_EQ(UartSetUp(), EFI_SUCCESS);
  // Stops the test on a wrong count, since the checks below index up to the fifth write.
  ASSERT_EQ(BoardUart.Writes().size(), 5u);
  EXPECT_EQ(BoardUart.Writes()[0].Address, Board->UartBase + PL011_UARTIBRD);
  // Follows whichever divisor source the board settings select, so the test holds for a fixed and
  // for a computed divisor.
  if (Board->UartFixedIntegerDivisor != 0) {
    EXPECT_EQ(BoardUart.Writes()[0].Value, Board->UartFixedIntegerDivisor);
    EXPECT_EQ(BoardUart.Writes()[1].Value, Board->UartFixedFractionalDivisor);
  } else {
    // Clock times 4 over the rate is the divisor in 64ths: the upper part goes to IBRD and the low
    // six bits to FBRD. The cast keeps the product in 64 bits.
    UINT64 Divisor = (UINT64)Board->UartClockHz * 4 / Board->UartBaudRate;
    EXPECT_EQ(BoardUart.Writes()[0].Value, Divisor >> 6);
    EXPECT_EQ(BoardUart.Writes()[1].Value, Divisor & 0x3F);
  }
  EXPECT_EQ(BoardUart.Writes()[4],
            (MmioAccess{MmioAccess::kWrite, Board->UartBase + PL011_UARTCR, 32, 0x301}));

  const UINT8 Bytes[] = {'h', 'i'};
  EXPECT_EQ(UartSend(Bytes, 2), 2u);
  EXPECT_EQ(BoardUart.SerialLog(), "hi");

  // Settings the UART cannot take come back as the status the image entry asserts on.
  DEBUG_SETTINGS Bad = *Board;
  // Nine data bits is a setting Pl011Configure refuses; UartSetUp must pass that status on.
  Bad.UartDataBits = 9;
  DebugSettingsSet(&Bad);
  // Drops the writes of the good set-up, so that the empty list below speaks for the refused one
  // alone.
  BoardUart.Clear();
  EXPECT_EQ(UartSetUp(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(BoardUart.Writes().empty());
}

}  // namespace
