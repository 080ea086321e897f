// The shell parameters driver: a command line split as the shell splits it (a table of lines
// and argument vectors), installation on an image handle, and allocation failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lib/pool.h"
#include "platform/core/alloc_sweep.h"
#include "platform/drivers/shell_parameters.h"
#include "tests/support/static_module.h"

namespace {

// Copies the first Argc entries into strings of its own, so a whole argument vector can be
// compared with one ==. Those entries must not be null, since each is read up to its terminator.
std::vector<std::u16string> Vector(CHAR16 **Argv, UINTN Argc) {
  std::vector<std::u16string> Out;
  for (UINTN Index = 0; Index < Argc; Index++) {
    Out.push_back(Argv[Index]);
  }
  return Out;
}

TEST(ShellSplit, Table) {
  struct Row {
    const char16_t *Line;
    std::vector<std::u16string> Argv;
  };
  // A caret escapes only a quote: ^" gives a plain quote, while ^-x, ^^ and a trailing ^ stay as
  // typed. Quotes join text without ending the argument, so a"b c"d becomes ab cd, and an empty
  // pair still yields an empty argument.
  const Row Rows[] = {
      {u"Bootkite fs2:Image -d fs2:fdt.dtb", {u"Bootkite", u"fs2:Image", u"-d", u"fs2:fdt.dtb"}},
      {u"  a \t b\t\tc  ", {u"a", u"b", u"c"}},
      {u"Bootkite Image -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
       {u"Bootkite", u"Image", u"-c", u"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000"}},
      {u"a\"b c\"d", {u"ab cd"}},
      {u"a \"\" b", {u"a", u"", u"b"}},
      {u"\"\"", {u""}},
      {u"say ^\"quoted^\"", {u"say", u"\"quoted\""}},
      {u"\"in ^\" quotes\"", {u"in \" quotes"}},
      {u"Bootkite ^-x ^^", {u"Bootkite", u"^-x", u"^^"}},
      {u"\"unterminated quote", {u"unterminated quote"}},
      {u"trailing^", {u"trailing^"}},
      {u"", {}},
      {u"   ", {}},
  };
  FirmwareModel Model;
  StaticModuleBinding Binding(Model);
  for (const Row &R : Rows) {
    CHAR16 **Argv = nullptr;
    // Starts at a wrong count, so a split that left Argc unset would show up in the blank rows,
    // which expect 0.
    UINTN Argc = 99;
    ASSERT_EQ(ShellSplitCommandLine(R.Line, &Argv, &Argc), EFI_SUCCESS);
    EXPECT_EQ(Vector(Argv, Argc), R.Argv) << testing::PrintToString(std::u16string(R.Line));
    // For a blank line this reads Argv[0], so even zero arguments need a real vector.
    EXPECT_EQ(Argv[Argc], nullptr) << "the vector ends with NULL";
    // One free must release the vector and its strings together; the leak report below depends on
    // it.
    FreePool(Argv);
  }
  EXPECT_EQ(ShellSplitCommandLine(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Model.LeakReport(), "");
}

TEST(ShellParameters, InstalledOnTheImageHandle) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model);
  // The doubled spaces must not produce empty arguments.
  ASSERT_EQ(ShellParametersInstall(gImageHandle, u"Bootkite  fs0:Image  -f \"my disk.img\""),
            EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(gImageHandle, &kEfiShellParametersProtocolGuid, &Interface),
            EFI_SUCCESS);
  auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
  EXPECT_EQ(Vector(Parameters->Argv, Parameters->Argc),
            (std::vector<std::u16string>{u"Bootkite", u"fs0:Image", u"-f", u"my disk.img"}));

  // A second set on the same handle is refused and leaves the first in place.
  EXPECT_NE(ShellParametersInstall(gImageHandle, u"Other"), EFI_SUCCESS);
  ASSERT_EQ(gBS->HandleProtocol(gImageHandle, &kEfiShellParametersProtocolGuid, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, Parameters);

  EXPECT_EQ(ShellParametersUninstall(gImageHandle), EFI_SUCCESS);
  EXPECT_NE(gBS->HandleProtocol(gImageHandle, &kEfiShellParametersProtocolGuid, &Interface),
            EFI_SUCCESS);
  // The first uninstall removed the set, so a repeat finds nothing to remove.
  EXPECT_EQ(ShellParametersUninstall(gImageHandle), EFI_UNSUPPORTED);
  EXPECT_EQ(ShellParametersInstall(nullptr, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Model.LeakReport(), "");
}

TEST(ShellParameters, AllocationFailuresLeaveNothingBehind) {
  // Static, so both lambdas reach it without a capture. The scenario saves the handle here because
  // its Binding is gone by the time the teardown runs.
  static EFI_HANDLE Image;
  AllocationSweep Sweep;
  Sweep.Scenario = [](FirmwareModel &Model) {
    StaticModuleBinding Binding(Model);
    Image = gImageHandle;
    return ShellParametersInstall(gImageHandle, u"Bootkite Image -c \"a b\"") == EFI_SUCCESS;
  };
  // With failures disarmed: what the scenario installed must come off again and free it all.
  Sweep.Teardown = [](FirmwareModel &Model) {
    gBS = Model.BootServices();
    VOID *Interface = nullptr;
    // A run whose install failed has no protocol on the handle, and then there is nothing to
    // uninstall.
    if (gBS->HandleProtocol(Image, &kEfiShellParametersProtocolGuid, &Interface) == EFI_SUCCESS) {
      EXPECT_EQ(ShellParametersUninstall(Image), EFI_SUCCESS);
    }
    gBS = nullptr;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Guards against a sweep that passes because no allocation was ever made to fail.
  EXPECT_GT(Result.FailurePointsTried, 0u);
}

}  // namespace
