// Debug messages and assertions on the recorded serial port: the level masks, the assertion
// line and the three ways it ends, the status assertion, the macros, and the default abort.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "common/debug/dead_loop.h"
#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"
#include "common/lib/globals.h"
#include "tests/support/recording_access.h"

namespace {

// Drives the debug message and assertion code against a recorded serial port and compares the
// exact text sent and the number of dead loops entered. Every test starts from the board settings
// and a private copy of them; a change to that copy counts only after Apply has installed it. The
// recorder sits at the board's UART base, so text printed under either set of settings lands in
// the same log. Its loop normally returns, which lets a test go on after a failed assertion; the
// death tests cover the endings that do not return.
class DebugOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set again for every test because the name appears in each assertion line and one test below
    // changes it.
    gModuleName = "Bootkite";
    DebugSettingsSet(nullptr);
    Settings = *DebugSettingsBoard();
  }
  // Puts the board settings back before the fixture, and the copy that Apply installed, is
  // destroyed.
  void TearDown() override { DebugSettingsSet(nullptr); }

  void Apply() { DebugSettingsSet(&Settings); }

  DEBUG_SETTINGS Settings{};
  test_support::RecordingAccess Access{DebugSettingsBoard()->UartBase};
};

TEST_F(DebugOutput, BoardSettingsAreTheShippedOnes) {
  // Bits 0, 1 and 2 switch assertions, messages and debug-only code; 0x20 makes a failed assertion
  // loop. 0x10, the breakpoint bit, is clear here.
  EXPECT_EQ(Settings.PropertyMask, 0x2Fu);
  EXPECT_EQ(Settings.RuntimeLevelMask, 0x8000000Fu);
  EXPECT_EQ(Settings.CompiledLevelMask, 0xFFFFFFFFu);
  EXPECT_TRUE(AssertionsEnabled());
  EXPECT_TRUE(DebugMessagesEnabled());
  EXPECT_TRUE(DebugOnlyCodeEnabled());
}

TEST_F(DebugOutput, PredicatesFollowThePropertyMask) {
  struct Row {
    UINT32 Mask;
    bool Assertions, Messages, DebugCode;
  };
  // 0x38 sets only bits above the three tested ones, so all predicates must be false; 0x2F
  // contains all three.
  const Row Rows[] = {
      {0x00, false, false, false}, {0x01, true, false, false}, {0x02, false, true, false},
      {0x04, false, false, true},  {0x2F, true, true, true},   {0x38, false, false, false},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE("mask " + std::to_string(Case.Mask));
    Settings.PropertyMask = Case.Mask;
    Apply();
    EXPECT_EQ(AssertionsEnabled() != 0, Case.Assertions);
    EXPECT_EQ(DebugMessagesEnabled() != 0, Case.Messages);
    EXPECT_EQ(DebugOnlyCodeEnabled() != 0, Case.DebugCode);
  }
  Settings.CompiledLevelMask = DEBUG_LEVEL_ERROR;
  Apply();
  // One shared bit is enough: ERROR is in the mask, so the combined level passes although INFO is
  // not.
  EXPECT_TRUE(MessageLevelCompiledIn(DEBUG_LEVEL_ERROR | DEBUG_LEVEL_INFO));
  EXPECT_FALSE(MessageLevelCompiledIn(DEBUG_LEVEL_WARNING));
}

TEST_F(DebugOutput, MessagesPrintOnlyLevelsOfTheRunTimeMask) {
  struct Row {
    UINTN Level;
    bool Printed;
  };
  // The run-time mask is 0x8000000F, so 0x8 prints and 0x10 does not. In the last row WARNING
  // alone lets the message through.
  const Row Rows[] = {
      {DEBUG_LEVEL_INFO, false},
      {DEBUG_LEVEL_WARNING, true},
      {DEBUG_LEVEL_ERROR, true},
      {DEBUG_LEVEL_INIT, true},
      {0x8, true},
      {0x10, false},
      {DEBUG_LEVEL_VERBOSE, false},
      {DEBUG_LEVEL_INFO | DEBUG_LEVEL_WARNING, true},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE("level " + std::to_string(Case.Level));
    Access.Clear();
    DebugMessage(Case.Level, "level %x: %a\n", (UINT32)Case.Level, "text");
    std::string Expected = "level ";
    if (Case.Printed) {
      char Hex[24];
      std::snprintf(Hex, sizeof(Hex), "%X", (unsigned)Case.Level);
      Expected += std::string(Hex) + ": text\r\n";
    }
    // A suppressed message must send nothing at all. A printed one has upper-case hex digits and
    // its line feed expanded to CR LF.
    EXPECT_EQ(Access.SerialLog(), Case.Printed ? Expected : "");
  }
  EXPECT_EQ(Access.DeadLoopCalls(), 0u);
}

TEST_F(DebugOutput, MacroChecksPropertyAndCompiledMasks) {
  DEBUG_MSG(DEBUG_LEVEL_ERROR, "one %d\n", INT32{1});
  DEBUG_MSG(DEBUG_LEVEL_WARNING, "two\n");
  // INFO passes the compiled mask, which has all bits set, and is stopped by the run-time mask.
  DEBUG_MSG(DEBUG_LEVEL_INFO, "three\n");
  EXPECT_EQ(Access.SerialLog(), "one 1\r\ntwo\r\n");

  Access.Clear();
  Settings.PropertyMask &= ~DEBUG_PROPERTY_MESSAGES_ENABLED;
  Apply();
  DEBUG_MSG(DEBUG_LEVEL_ERROR, "hidden\n");
  EXPECT_EQ(Access.SerialLog(), "");

  Settings.PropertyMask |= DEBUG_PROPERTY_MESSAGES_ENABLED;
  Settings.CompiledLevelMask = DEBUG_LEVEL_ERROR;
  Apply();
  // WARNING is still in the run-time mask, so only the compiled mask can silence it here.
  DEBUG_MSG(DEBUG_LEVEL_WARNING, "not compiled in\n");
  DEBUG_MSG(DEBUG_LEVEL_ERROR, "compiled in\n");
  EXPECT_EQ(Access.SerialLog(), "compiled in\r\n");
}

TEST_F(DebugOutput, LongMessagesAreCutAt255Characters) {
  std::string Long(300, 'm');
  DebugMessage(DEBUG_LEVEL_ERROR, "%a", Long.c_str());
  // One place of the buffer is not available for text, so 300 characters come out as 255.
  EXPECT_EQ(Access.SerialLog(), std::string(DEBUG_MESSAGE_BUFFER_SIZE - 1, 'm'));

  Access.Clear();
  std::string File(300, 'f');
  // The 18-character prefix and 300 letters exceed 255, so the cut falls inside the file name: 237
  // letters remain, and the line number, the condition and the line end are lost.
  ReportAssertion(File.c_str(), 7, "x");
  EXPECT_EQ(Access.SerialLog().size(), DEBUG_MESSAGE_BUFFER_SIZE - 1);
  EXPECT_EQ(Access.SerialLog().rfind("ASSERT [Bootkite] fff", 0), 0u);
}

TEST_F(DebugOutput, AssertionLineThenTheLoop) {
  ReportAssertion("Alpha", 7, "x");
  EXPECT_EQ(Access.SerialLog(), "ASSERT [Bootkite] Alpha(7): x\r\n");
  EXPECT_EQ(Access.DeadLoopCalls(), 1u);

  Access.Clear();
  gModuleName = "Netrune";
  ReportAssertion("ip4_driver.cpp", 123456, "Dhcp4 != ((void *) 0)");
  EXPECT_EQ(Access.SerialLog(),
            "ASSERT [Netrune] ip4_driver.cpp(123456): Dhcp4 != ((void *) 0)\r\n");
  // Clear empties the log but not the loop count, so the second assertion brings it to 2.
  EXPECT_EQ(Access.DeadLoopCalls(), 2u);
}

TEST_F(DebugOutput, AssertionReturnsWithoutLoopOrBreakpointBits) {
  // The board's 0x2F without 0x20: assertions are still reported, but neither ending is selected
  // and the call returns.
  Settings.PropertyMask = 0x0F;
  Apply();
  ReportAssertion("Alpha", 7, "x");
  EXPECT_EQ(Access.SerialLog(), "ASSERT [Bootkite] Alpha(7): x\r\n");
  EXPECT_EQ(Access.DeadLoopCalls(), 0u);
}

TEST_F(DebugOutput, AssertMacroReportsTheConditionAsWritten) {
  const VOID *Pointer = nullptr;
  int Evaluations = 0;
  auto Count = [&] { return ++Evaluations; };
  // The null pointer short-circuits the condition, so Count does not run and Evaluations is still
  // 0 afterwards.
  ASSERT(Pointer != nullptr && Count() > 0);
  // Must stay directly below the ASSERT, since it derives the expected line number from its own
  // position.
  UINTN Line = __LINE__ - 1;
  EXPECT_EQ(Access.SerialLog(), "ASSERT [Bootkite] debug_output_test.cpp(" + std::to_string(Line) +
                                    "): Pointer != nullptr && Count() > 0\r\n");
  EXPECT_EQ(Access.DeadLoopCalls(), 1u);

  Access.Clear();
  ASSERT(Count() == 1);
  EXPECT_EQ(Evaluations, 1);  // evaluated exactly once
  EXPECT_EQ(Access.SerialLog(), "");

  // With assertions off nothing is checked: the condition is not even evaluated.
  Settings.PropertyMask &= ~DEBUG_PROPERTY_ASSERT_ENABLED;
  Apply();
  ASSERT(Count() == 0);
  // Still 1 from the check above; evaluating the condition would have made it 2.
  EXPECT_EQ(Evaluations, 1);
  EXPECT_EQ(Access.SerialLog(), "");
  EXPECT_EQ(Access.DeadLoopCalls(), 1u);
}

TEST_F(DebugOutput, StatusAssertionSequence) {
  int Evaluations = 0;
  auto Status = [&] {
    ++Evaluations;
    return EFI_NOT_FOUND;
  };
  ASSERT_EFI_ERROR(Status());
  UINTN Line = __LINE__ - 1;
  // The status text goes out first as a debug message, then the ordinary assertion line, whose
  // condition is the macro's own text and not the caller's expression.
  EXPECT_EQ(Access.SerialLog(),
            "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n"
            "ASSERT [Bootkite] debug_output_test.cpp(" +
                std::to_string(Line) + "): !EFI_ERROR (Status)\r\n");
  EXPECT_EQ(Access.DeadLoopCalls(), 1u);
  EXPECT_EQ(Evaluations, 1);

  // Success and warnings are no failure.
  Access.Clear();
  ASSERT_EFI_ERROR(EFI_SUCCESS);
  ASSERT_EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Access.SerialLog(), "");

  // Without debug messages only the assertion line is sent.
  Settings.PropertyMask &= ~DEBUG_PROPERTY_MESSAGES_ENABLED;
  Apply();
  ASSERT_EFI_ERROR(EFI_DEVICE_ERROR);
  // Matching at position 0 proves that the status message no longer comes before the assertion
  // line.
  EXPECT_EQ(Access.SerialLog().rfind("ASSERT [Bootkite] debug_output_test.cpp(", 0), 0u)
      << Access.SerialLog();
  EXPECT_EQ(Access.DeadLoopCalls(), 2u);
}

TEST_F(DebugOutput, DebugOnlyCodeRunsByThePropertyMask) {
  int Runs = 0;
  DEBUG_CODE_BEGIN();
  Runs++;
  DEBUG_CODE_END();
  Settings.PropertyMask &= ~DEBUG_PROPERTY_DEBUG_CODE_ENABLED;
  Apply();
  DEBUG_CODE_BEGIN();
  Runs += 10;
  DEBUG_CODE_END();
  // A block run with the bit cleared would have made this 11.
  EXPECT_EQ(Runs, 1);
}

using DebugOutputDeathTest = DebugOutput;

TEST_F(DebugOutputDeathTest, DefaultAssertionEndsTheProcess) {
  // This style runs the test again in a fresh child process, so removing the access table below
  // leaves the parent's recorder in place.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The shipped behaviour with a model whose loop does not return (the default model's).
  Access.SetAbortOnDeadLoop(true);
  EXPECT_DEATH(ReportAssertion("Alpha", 7, "x"), "ASSERT \\[Bootkite\\] Alpha\\(7\\): x");
  // No access table at all: the loop itself aborts.
  EXPECT_DEATH(
      {
        HostAccessInstall(nullptr);
        DebugDeadLoop();
      },
      "");
}

TEST_F(DebugOutputDeathTest, BreakpointBitTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Adds 0x10 to the board's 0x2F, so both endings are selected. The recorder's loop would return,
  // so death by SIGILL shows that the breakpoint was taken.
  Settings.PropertyMask = 0x3F;  // breakpoint wins over the loop
  Apply();
  EXPECT_EXIT(ReportAssertion("Alpha", 7, "x"), ::testing::KilledBySignal(SIGILL), "");
}

}  // namespace
