// ConsolePrint over a minimal system table: the pool buffer it takes and gives back, the text
// that reaches OutputString, and its failures. The fake tables below are a fixture of this test
// only; the firmware model replaces them in integration tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/debug/debug_settings.h"
#include "common/lib/globals.h"
#include "common/print/print.h"
#include "tests/support/recording_access.h"

namespace {

// Runs ConsolePrint against a fake console and a fake pool and checks the returned count, the text
// written and the buffer's release. The fixture installs both fakes through gST and gBS, so each
// call takes a buffer from FakeAllocatePool, passes its text to FakeOutputString and returns the
// buffer through FakeFreePool. The fakes record what they receive and can be told to fail.
// TearDown then checks for every test that no buffer is still live.
struct FakeConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  std::vector<std::u16string> Lines;
  EFI_STATUS Result = EFI_SUCCESS;
};

// Types and Sizes grow with each request, refused ones included, whereas Live holds just the
// buffers not yet freed.
struct FakePool {
  std::vector<EFI_MEMORY_TYPE> Types;
  std::vector<UINTN> Sizes;
  std::vector<VOID *> Live;
  UINTN Frees = 0;
  bool Fail = false;
};

// The firmware entries are plain function pointers with no context argument, so the fakes reach
// the current test's objects through these two globals. SetUp points them at the fixture's members
// and TearDown clears them.
FakeConsole *gConsole = nullptr;
FakePool *gPool = nullptr;

EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  EXPECT_EQ(This, &gConsole->Protocol);
  // The text is copied, since the caller's buffer is freed before the test looks at it, and it is
  // recorded before Result is returned, so a failing console still shows what it was given.
  gConsole->Lines.emplace_back(String);
  return gConsole->Result;
}

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  // Logged before the Fail check, so that an empty Sizes means no allocation was attempted at all.
  gPool->Types.push_back(Type);
  gPool->Sizes.push_back(Size);
  if (gPool->Fail) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = std::malloc(Size);
  gPool->Live.push_back(*Buffer);
  return EFI_SUCCESS;
}

// Frees a buffer only if it is found in Live, and removes it from there first. A second free of
// the same pointer, or a pointer the fake did not hand out, therefore fails the test instead of
// corrupting the heap.
EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  for (auto It = gPool->Live.begin(); It != gPool->Live.end(); ++It) {
    if (*It == Buffer) {
      gPool->Live.erase(It);
      gPool->Frees++;
      std::free(Buffer);
      return EFI_SUCCESS;
    }
  }
  ADD_FAILURE() << "FreePool of a buffer that was not allocated";
  return EFI_INVALID_PARAMETER;
}

class PrintConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    gConsole = &Console;
    gPool = &Pool;
    Console.Protocol.OutputString = FakeOutputString;
    BootServices.AllocatePool = FakeAllocatePool;
    BootServices.FreePool = FakeFreePool;
    SystemTable.ConOut = &Console.Protocol;
    SystemTable.BootServices = &BootServices;
    gST = &SystemTable;
    gBS = &BootServices;
    gModuleName = "Bootkite";
    DebugSettingsSet(nullptr);
  }
  void TearDown() override {
    EXPECT_TRUE(Pool.Live.empty()) << "ConsolePrint kept a pool buffer";
    gST = nullptr;
    gBS = nullptr;
    gConsole = nullptr;
    gPool = nullptr;
  }

  FakeConsole Console;
  FakePool Pool;
  EFI_BOOT_SERVICES BootServices{};
  EFI_SYSTEM_TABLE SystemTable{};
};

TEST_F(PrintConsole, PrintsThroughOneBootServicesPoolBuffer) {
  // The count covers the text as written: 25 visible characters and spaces, plus the carriage
  // return and line feed that the single '\\n' becomes.
  EXPECT_EQ(ConsolePrint(u"Loaded %a (%d bytes)\n", "Image", INT32{4096}), 27u);
  ASSERT_EQ(Console.Lines.size(), 1u);
  EXPECT_EQ(Console.Lines[0], u"Loaded Image (4096 bytes)\r\n");
  ASSERT_EQ(Pool.Sizes.size(), 1u);
  EXPECT_EQ(Pool.Types[0], EfiBootServicesData);
  // Room for 320 characters and a terminator at two bytes each: (320 + 1) * 2 = 642.
  EXPECT_EQ(Pool.Sizes[0], 642u);
  EXPECT_EQ(Pool.Frees, 1u);
}

TEST_F(PrintConsole, LongTextIsCutAt320Characters) {
  std::string Long(400, 'x');
  EXPECT_EQ(ConsolePrint(u"%a", Long.c_str()), CONSOLE_PRINT_MAX_CHARACTERS);
  ASSERT_EQ(Console.Lines.size(), 1u);
  EXPECT_EQ(Console.Lines[0], std::u16string(CONSOLE_PRINT_MAX_CHARACTERS, u'x'));
}

TEST_F(PrintConsole, EmptyTextIsNotWritten) {
  EXPECT_EQ(ConsolePrint(u"%a", ""), 0u);
  EXPECT_TRUE(Console.Lines.empty());
  // The buffer is taken before the text is known to be empty, so it has to be given back on this
  // path too.
  EXPECT_EQ(Pool.Frees, 1u);
}

TEST_F(PrintConsole, FailuresGiveZeroAndFreeTheBuffer) {
  Console.Result = EFI_DEVICE_ERROR;
  EXPECT_EQ(ConsolePrint(u"text"), 0u);
  EXPECT_EQ(Console.Lines.size(), 1u);
  EXPECT_EQ(Pool.Frees, 1u);

  // A warning from the console is no failure.
  Console.Result = EFI_WARN_UNKNOWN_GLYPH;
  // EFI warnings do not have the error bit set, so the full count of 4 is returned and not 0.
  EXPECT_EQ(ConsolePrint(u"text"), 4u);

  // Empties the record of the two earlier calls, so the check below speaks only for the call whose
  // allocation is refused.
  Console.Lines.clear();
  Pool.Fail = true;
  EXPECT_EQ(ConsolePrint(u"text"), 0u);
  EXPECT_TRUE(Console.Lines.empty());
}

TEST_F(PrintConsole, MissingConsoleIsAnAssertion) {
  // Captures the serial output and counts entries into the dead loop, so the call returns and its
  // result can be checked.
  test_support::RecordingAccess Access(DebugSettingsBoard()->UartBase);
  SystemTable.ConOut = nullptr;
  EXPECT_EQ(ConsolePrint(u"text"), 0u);
  // rfind with position 0 can match only at the start, so this tests that the log begins with the
  // assertion text while leaving the line number open.
  EXPECT_EQ(Access.SerialLog().rfind("ASSERT [Bootkite] console_print.cpp(", 0), 0u)
      << Access.SerialLog();
  EXPECT_EQ(Access.DeadLoopCalls(), 1u);
  // No pool request was made, so the console is checked before a buffer is taken.
  EXPECT_TRUE(Pool.Sizes.empty());
}

}  // namespace
