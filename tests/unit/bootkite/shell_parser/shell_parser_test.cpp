// The shell command-line parser against the loader's option table and a table of every other
// option kind: argument vectors in, options, values, positional arguments or the offending
// argument out. Runs on the firmware model with the platform's collation and shell drivers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootkite/shell_interface.h"
#include "bootkite/shell_library.h"
#include "bootkite/shell_parser.h"
#include "common/lib/pool.h"
#include "platform/core/alloc_sweep.h"
#include "platform/drivers/shell.h"
#include "platform/drivers/shell_parameters.h"
#include "platform/drivers/unicode_collation.h"
#include "tests/support/static_module.h"

namespace {

// The loader's table (shell mode).
const OPTION_SPEC kLoaderTable[] = {
    {u"-f", OneValue}, {u"-d", OneValue}, {u"-c", OneValue}, {u"-a", OneValue}, {nullptr, FlagOnly},
};

// One entry of every other kind, and a name beyond ASCII to show that case folding goes through
// the collation service.
const OPTION_SPEC kKindsTable[] = {
    {u"-D", PrefixOption}, {u"-t", TwoValues},     {u"-m", AllValues},  {u"-at", ClockValue},
    {u"-q", FlagOnly},     {u"-\u00e9", OneValue}, {nullptr, FlagOnly},
};

// Null becomes the visible text "<null>", because building a std::u16string from a null pointer is
// undefined. An expected null and a returned null then compare as equal strings, and a mismatch
// prints readably. No case may use "<null>" as a real value, since the two could not be told
// apart.
std::u16string Text(const CHAR16 *Value) {
  return Value == nullptr ? u"<null>" : Value;
}

// One row of the table: the inputs of a parse, then what it must give. Rows use designated
// initialisers, so their fields have to follow the order declared here, and a field left out takes
// its default. A row that expects a failure needs only Status and Offending, as the test returns
// before it looks at the fields after them.
struct ParseCase {
  const char *Name;
  const OPTION_SPEC *Table;
  // The program name comes first, as a shell passes it, and is expected back as positional 0. Null
  // entries may be put anywhere in the vector.
  std::vector<const char16_t *> Argv;
  bool AutoPageBreak = true;
  bool NumbersAllowed = false;
  EFI_STATUS Status = EFI_SUCCESS;
  // Looked at only when Status is not EFI_SUCCESS. Compared as text, since the parser hands back a
  // pool copy and not the pointer from Argv.
  const char16_t *Offending = nullptr;
  // Options that must be found, with their value (nullptr: given without a value).
  std::vector<std::pair<const char16_t *, const char16_t *>> Options;
  // Names that must not be found at all, unlike an option in Options whose nullptr value means it
  // was found but has no value.
  std::vector<const char16_t *> Absent;
  // The complete list in order, program name included: one positional too many fails the case as
  // surely as one missing.
  std::vector<const char16_t *> Positionals;
  bool PageBreak = false;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ParseCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

// Names from the option table match without case, so -F finds -f, while the built-in -b and -?
// match exactly and -B is an unknown option. An option takes the next argument as its value only
// if that does not look like an option itself: "-c -f ramdisk.img" leaves -c without a value and
// gives ramdisk.img to -f. Arguments that no option takes become positionals, even after an
// option, as fdt.dtb does after -b.
const ParseCase kCases[] = {
    {.Name = "UpperCaseFlagMatchesTableEntry",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-F", u"initrd.img"},
     .Options = {{u"-f", u"initrd.img"}, {u"-F", u"initrd.img"}},
     .Absent = {u"-d", u"-c", u"-a"},
     .Positionals = {u"Bootkite", u"Image"}},
    {.Name = "RepeatedOptionLaterWins",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-d", u"first.dtb", u"-d", u"second.dtb"},
     .Options = {{u"-d", u"second.dtb"}},
     .Positionals = {u"Bootkite", u"Image"}},
    {.Name = "OptionFollowedByOptionHasNoValue",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-c", u"-f", u"ramdisk.img"},
     .Options = {{u"-c", nullptr}, {u"-f", u"ramdisk.img"}},
     .Positionals = {u"Bootkite", u"Image"}},
    {.Name = "OptionAtTheEndHasNoValue",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-c"},
     .Options = {{u"-c", nullptr}},
     .Positionals = {u"Bootkite", u"Image"}},
    {.Name = "ValueBeginningWithHyphenIsAnUnknownOption",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-c", u"-console"},
     .Status = EFI_VOLUME_CORRUPTED,
     .Offending = u"-console"},
    {.Name = "ValueBeginningWithSlashIsAnUnknownOption",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-f", u"/ramdisk.img"},
     .Status = EFI_VOLUME_CORRUPTED,
     .Offending = u"/ramdisk.img"},
    {.Name = "ValueBeginningWithPlusIsAnUnknownOption",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"+x"},
     .Status = EFI_VOLUME_CORRUPTED,
     .Offending = u"+x"},
    {.Name = "NegativeNumberIsAnOptionWhenNumbersAreNotAllowed",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-a", u"-5"},
     .Status = EFI_VOLUME_CORRUPTED,
     .Offending = u"-5"},
    {.Name = "NegativeNumbersAreValuesWhenAllowed",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"-a", u"-5", u"-f", u"+0x1F", u"-17"},
     .NumbersAllowed = true,
     .Options = {{u"-a", u"-5"}, {u"-f", u"+0x1F"}},
     .Positionals = {u"Bootkite", u"-17"}},
    {.Name = "HexDigitsWithoutPrefixAreNotANumber",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"-a", u"-ff"},
     .NumbersAllowed = true,
     .Status = EFI_VOLUME_CORRUPTED,
     .Offending = u"-ff"},
    {.Name = "CaretEscapesAPositionalArgument",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"^-x", u"^/y", u"^+z", u"^q", u"^"},
     .Positionals = {u"Bootkite", u"-x", u"/y", u"+z", u"^q", u"^"}},
    {.Name = "CaretIsKeptInAnOptionValue",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-c", u"^-x"},
     .Options = {{u"-c", u"^-x"}},
     .Positionals = {u"Bootkite", u"Image"}},
    {.Name = "PageBreakFlagTurnsPageBreakOn",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-b"},
     .Options = {{u"-b", nullptr}},
     .Positionals = {u"Bootkite", u"Image"},
     .PageBreak = true},
    {.Name = "PageBreakFlagWithoutAutomaticPageBreak",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-b"},
     .AutoPageBreak = false,
     .Options = {{u"-b", nullptr}},
     .Positionals = {u"Bootkite", u"Image"}},
    {.Name = "PageBreakFileNameBecomesPositional",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-b", u"fdt.dtb"},
     .Options = {{u"-b", nullptr}},
     .Positionals = {u"Bootkite", u"Image", u"fdt.dtb"},
     .PageBreak = true},
    {.Name = "BuiltInFlagsAreCaseExact",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"Image", u"-B"},
     .Status = EFI_VOLUME_CORRUPTED,
     .Offending = u"-B"},
    {.Name = "HelpFlagIsBuiltIn",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", u"-?"},
     .Options = {{u"-?", nullptr}},
     .Positionals = {u"Bootkite"}},
    {.Name = "NullEntriesAreSkipped",
     .Table = kLoaderTable,
     .Argv = {u"Bootkite", nullptr, u"Image", u"-f", nullptr, u"ramdisk.img", nullptr},
     .Options = {{u"-f", u"ramdisk.img"}},
     .Positionals = {u"Bootkite", u"Image"}},
    {.Name = "PrefixOptionCarriesItsValue",
     .Table = kKindsTable,
     .Argv = {u"prog", u"-Dname=1", u"-dother=2"},
     .Options = {{u"-D", u"other=2"}, {u"-d", u"other=2"}},
     .Positionals = {u"prog"}},
    {.Name = "TwoValuesAreJoinedThenPositionalsResume",
     .Table = kKindsTable,
     .Argv = {u"prog", u"-t", u"one", u"two", u"three"},
     .Options = {{u"-t", u"one two"}},
     .Positionals = {u"prog", u"three"}},
    {.Name = "TwoValuesCutShortByAnotherOption",
     .Table = kKindsTable,
     .Argv = {u"prog", u"-t", u"one", u"-q", u"two"},
     .Options = {{u"-t", u"one"}, {u"-q", nullptr}},
     .Positionals = {u"prog", u"two"}},
    {.Name = "AllValuesRunToTheNextOption",
     .Table = kKindsTable,
     .Argv = {u"prog", u"-m", u"a", u"b", u"c", u"-q", u"tail"},
     .Options = {{u"-m", u"a b c"}, {u"-q", nullptr}},
     .Positionals = {u"prog", u"tail"}},
    {.Name = "AllValuesRunToTheEnd",
     .Table = kKindsTable,
     .Argv = {u"prog", u"-m", u"a", u"b"},
     .Options = {{u"-m", u"a b"}},
     .Positionals = {u"prog"}},
    {.Name = "ClockValueAcceptsASignedTime",
     .Table = kKindsTable,
     .Argv = {u"prog", u"-at", u"-1:30"},
     .NumbersAllowed = true,
     .Options = {{u"-at", u"-1:30"}},
     .Positionals = {u"prog"}},
    {.Name = "SignedTimeOutsideAClockValueIsAnOption",
     .Table = kKindsTable,
     .Argv = {u"prog", u"-1:30"},
     .NumbersAllowed = true,
     .Status = EFI_VOLUME_CORRUPTED,
     .Offending = u"-1:30"},
    {.Name = "LatinOneNamesCompareWithoutCase",
     .Table = kKindsTable,
     .Argv = {u"prog", u"-\u00c9", u"value"},
     .Options = {{u"-\u00e9", u"value"}},
     .Positionals = {u"prog"}},
};

// Each case gets its own firmware model, with collation and shell installed and the shell library
// initialised. No shell parameters are put on the image handle: the test passes its vector
// straight to ParseArgumentVector and needs the shell only to read the page-break state
// afterwards.
class ShellParserTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  // The library comes last because it looks for the shell when it is initialised. A fatal failure
  // here skips the test body, but googletest still runs TearDown.
  void SetUp() override {
    ASSERT_EQ(UnicodeCollationInstall(&CollationHandle_), EFI_SUCCESS);
    ASSERT_EQ(ShellProtocolInstall(&ShellHandle_), EFI_SUCCESS);
    ASSERT_EQ(ShellLibraryInitialize(gImageHandle), EFI_SUCCESS);
  }
  // Undoes SetUp in reverse: the library lets go of the shell before the shell is uninstalled. The
  // leak report is read last, when everything the case allocated or installed should be gone.
  void TearDown() override {
    // List_ is still null here after a case that expects a failure, so the release has to accept a
    // null list.
    ReleaseArgumentList(List_);
    ShellLibraryTeardown();
    EXPECT_EQ(ShellProtocolUninstall(ShellHandle_), EFI_SUCCESS);
    EXPECT_EQ(UnicodeCollationUninstall(CollationHandle_), EFI_SUCCESS);
    EXPECT_EQ(Model_.LeakReport(), "");
  }

  // Declared before Binding_, which is constructed from it. Members are destroyed in reverse
  // order, so the binding goes before the model it refers to.
  FirmwareModel Model_;
  StaticModuleBinding Binding_{Model_, "Bootkite"};
  EFI_HANDLE CollationHandle_ = nullptr;
  EFI_HANDLE ShellHandle_ = nullptr;
  // A member and not a local of the test, so that TearDown releases the list even when an ASSERT
  // leaves the test body early.
  ARG_LIST *List_ = nullptr;
};

TEST_P(ShellParserTest, SortsTheVector) {
  const ParseCase &Case = GetParam();
  std::vector<CHAR16 *> Argv;
  for (const char16_t *Argument : Case.Argv) {
    // The parser takes non-const strings, but these are literals and writing to one is undefined.
    // Even the caret escape, which turns "^-x" into "-x", must therefore leave the argument's own
    // text alone.
    Argv.push_back(const_cast<CHAR16 *>(Argument));
  }
  CHAR16 *Offending = nullptr;
  // The count includes null entries: the case with three of them passes 7, of which two become
  // positionals and two are an option and its value.
  EFI_STATUS Status = ParseArgumentVector(Case.Table, Argv.data(), Argv.size(), &List_, &Offending,
                                          Case.AutoPageBreak, Case.NumbersAllowed);
  ASSERT_EQ(Status, Case.Status);
  if (Case.Status != EFI_SUCCESS) {
    // A failed parse hands back no partial list, only a copy of the argument it stopped at. The
    // caller owns that copy, and the leak check in TearDown would report it if it were not freed
    // here.
    EXPECT_EQ(List_, nullptr);
    ASSERT_NE(Offending, nullptr);
    EXPECT_EQ(Text(Offending), Text(Case.Offending));
    FreePool(Offending);
    return;
  }
  EXPECT_EQ(Offending, nullptr);
  for (const auto &[Name, Value] : Case.Options) {
    // Both lookups are needed, because OptionValue returns null for an option without a value as
    // well as for one that was not given.
    EXPECT_TRUE(HasOption(List_, Name)) << "option " << testing::PrintToString(Text(Name));
    // For a repeated option this is the last value: "-Dname=1 -dother=2" gives "other=2" under
    // either spelling of the name.
    EXPECT_EQ(Text(OptionValue(List_, Name)), Text(Value));
  }
  for (const char16_t *Name : Case.Absent) {
    EXPECT_FALSE(HasOption(List_, Name));
    EXPECT_EQ(OptionValue(List_, Name), nullptr);
  }
  // Fatal on a mismatch, so the loop below runs only over positions known to exist.
  ASSERT_EQ(PositionalCount(List_), Case.Positionals.size());
  for (size_t Index = 0; Index < Case.Positionals.size(); Index++) {
    EXPECT_EQ(Text(PositionalValue(List_, Index)), Text(Case.Positionals[Index]))
        << "position " << Index;
  }
  // One past the last position gives null and not an error, so a caller can probe for an optional
  // argument without counting first.
  EXPECT_EQ(PositionalValue(List_, Case.Positionals.size()), nullptr);
  // The parse has a side effect on the shell: -b turns page breaks on, but only with AutoPageBreak
  // set. Without it the option is still recorded and the shell stays as it was.
  EXPECT_EQ(ShellLibraryShell()->GetPageBreak(), Case.PageBreak ? TRUE : FALSE);
}

// The case name becomes part of the test name, so it must be unique in the table and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, ShellParserTest, ::testing::ValuesIn(kCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The same parse reached through the shell parameters the shell installed on the image.
TEST(ShellParserSource, ReadsTheImagesShellParameters) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  EFI_HANDLE Collation = nullptr;
  ASSERT_EQ(UnicodeCollationInstall(&Collation), EFI_SUCCESS);
  // The command line is one string here, so splitting and quoting are covered too: the quoted part
  // must arrive as a single argument, its space kept and its quotes removed. Only the parameters
  // are installed, not the shell protocol, and that is enough for the library to have arguments.
  ASSERT_EQ(ShellParametersInstall(
                gImageHandle, u"Bootkite fs2:Image -d fs2:fdt.dtb -c \"console=ttyAMA0 quiet\""),
            EFI_SUCCESS);
  ASSERT_EQ(ShellLibraryInitialize(gImageHandle), EFI_SUCCESS);
  EXPECT_TRUE(ShellLibraryHasArguments());

  ARG_LIST *List = nullptr;
  // Takes no vector: it parses the one that ShellLibraryInitialize found. The null third argument
  // means the caller does not want the offending argument back.
  ASSERT_EQ(ParseArgumentList(kLoaderTable, &List, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(PositionalCount(List), 2u);
  EXPECT_EQ(Text(PositionalValue(List, 1)), u"fs2:Image");
  EXPECT_EQ(Text(OptionValue(List, u"-d")), u"fs2:fdt.dtb");
  EXPECT_EQ(Text(OptionValue(List, u"-c")), u"console=ttyAMA0 quiet");
  ReleaseArgumentList(List);

  ShellLibraryTeardown();
  EXPECT_EQ(ShellParametersUninstall(gImageHandle), EFI_SUCCESS);
  EXPECT_EQ(UnicodeCollationUninstall(Collation), EFI_SUCCESS);
  EXPECT_EQ(Model.LeakReport(), "");
}

// Opens of Protocol on Handle made by Agent.
UINTN OpensBy(EFI_HANDLE Handle, EFI_GUID Protocol, EFI_HANDLE Agent) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  // A handle that does not carry the protocol ends up here too, so a result of 0 does not by
  // itself show that the protocol is installed and unopened.
  if (gBS->OpenProtocolInformation(Handle, &Protocol, &Entries, &Count) != EFI_SUCCESS) {
    return 0;
  }
  UINTN Opens = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Entries[Index].AgentHandle == Agent) {
      // The firmware may record repeated opens by one agent as a single entry with a higher
      // OpenCount, so counting entries alone could miss a second open.
      Opens += Entries[Index].OpenCount;
    }
  }
  // The firmware allocates the entry array from pool and leaves it to the caller to free.
  FreePool(Entries);
  return Opens;
}

// The shell library's teardown closes what its initialisation opened on the image handle.
TEST(ShellParserSource, TeardownClosesWhatWasOpened) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  EFI_HANDLE Shell = nullptr;
  ASSERT_EQ(ShellProtocolInstall(&Shell), EFI_SUCCESS);
  ASSERT_EQ(ShellParametersInstall(gImageHandle, u"Bootkite Image"), EFI_SUCCESS);
  ASSERT_EQ(ShellLibraryInitialize(gImageHandle), EFI_SUCCESS);
  EXPECT_EQ(ShellLibraryShell(), ShellProtocolInstance());
  EXPECT_EQ(OpensBy(gImageHandle, kEfiShellParametersProtocolGuid, gImageHandle), 1u);
  // A second initialisation opens nothing more.
  ASSERT_EQ(ShellLibraryInitialize(gImageHandle), EFI_SUCCESS);
  // Still 1 and not 2, so the single teardown below is enough to bring it back to 0.
  EXPECT_EQ(OpensBy(gImageHandle, kEfiShellParametersProtocolGuid, gImageHandle), 1u);
  ShellLibraryTeardown();
  // Checked before the parameters are uninstalled; afterwards OpensBy would return 0 whether or
  // not the library had closed its open.
  EXPECT_EQ(OpensBy(gImageHandle, kEfiShellParametersProtocolGuid, gImageHandle), 0u);
  // Teardown also forgets what was found, so no stale shell or argument vector can be used later.
  EXPECT_EQ(ShellLibraryShell(), nullptr);
  EXPECT_FALSE(ShellLibraryHasArguments());
  EXPECT_EQ(ShellParametersUninstall(gImageHandle), EFI_SUCCESS);
  EXPECT_EQ(ShellProtocolUninstall(Shell), EFI_SUCCESS);
  EXPECT_EQ(Model.LeakReport(), "");
}

// A shell of the older kind leaves only its interface record on the image handle; its vector is
// parsed the same way.
TEST(ShellParserSource, OlderShellInterface) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  EFI_HANDLE Collation = nullptr;
  ASSERT_EQ(UnicodeCollationInstall(&Collation), EFI_SUCCESS);
  CHAR16 *Argv[] = {const_cast<CHAR16 *>(u"Bootkite"), const_cast<CHAR16 *>(u"Image"),
                    const_cast<CHAR16 *>(u"-F"), const_cast<CHAR16 *>(u"rd.img"), nullptr};
  // The handle database keeps a pointer to this record, not a copy, so the record and Argv must
  // outlive the uninstall at the end of the test.
  EFI_SHELL_INTERFACE Old{};
  Old.ImageHandle = gImageHandle;
  Old.Argv = Argv;
  // Counts the four arguments without the null that ends Argv.
  Old.Argc = 4;
  // The install call takes the handle by address and could write to it, so it gets a copy. As the
  // copy is not null, the interface is added to the existing image handle and no new handle is
  // made.
  EFI_HANDLE Image = gImageHandle;
  ASSERT_EQ(
      gBS->InstallProtocolInterface(&Image, &kEfiShellInterfaceGuid, EFI_NATIVE_INTERFACE, &Old),
      EFI_SUCCESS);
  ASSERT_EQ(ShellLibraryInitialize(gImageHandle), EFI_SUCCESS);
  EXPECT_TRUE(ShellLibraryHasArguments());
  ARG_LIST *List = nullptr;
  ASSERT_EQ(ParseArgumentList(kLoaderTable, &List, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(PositionalCount(List), 2u);
  EXPECT_EQ(Text(OptionValue(List, u"-f")), u"rd.img");
  ReleaseArgumentList(List);
  ShellLibraryTeardown();
  EXPECT_EQ(gBS->UninstallProtocolInterface(gImageHandle, &kEfiShellInterfaceGuid, &Old),
            EFI_SUCCESS);
  EXPECT_EQ(UnicodeCollationUninstall(Collation), EFI_SUCCESS);
  EXPECT_EQ(Model.LeakReport(), "");
}

// The kernel hand-off never returns to the teardown; the next run (another model here) must not
// reuse what the first one found.
TEST(ShellParserSource, RunWithoutTeardownIsForgotten) {
  {
    // This model is destroyed at the end of the block without ShellLibraryTeardown, which leaves
    // the library's own state as a hand-off to the kernel would.
    FirmwareModel Gone;
    StaticModuleBinding Binding(Gone, "Bootkite");
    ASSERT_EQ(ShellParametersInstall(gImageHandle, u"Bootkite Old"), EFI_SUCCESS);
    ASSERT_EQ(ShellLibraryInitialize(gImageHandle), EFI_SUCCESS);
    ASSERT_TRUE(ShellLibraryHasArguments());
    Gone.AcknowledgeLeaks();
  }
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  // Nothing is installed in this model, so whatever the library reports now could only come from
  // the run before. Repeating the call within one run opens nothing new, but that shortcut must
  // not be taken across runs.
  ASSERT_EQ(ShellLibraryInitialize(gImageHandle), EFI_SUCCESS);
  EXPECT_FALSE(ShellLibraryHasArguments());
  EXPECT_EQ(ShellLibraryShell(), nullptr);
  ShellLibraryTeardown();
  EXPECT_EQ(Model.LeakReport(), "");
}

// Started without a shell, the library still initialises successfully and a parse succeeds with a
// null list. The query functions have to accept that null list and answer as for an empty one.
TEST(ShellParserSource, NoShellMeansNoArguments) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  ASSERT_EQ(ShellLibraryInitialize(gImageHandle), EFI_SUCCESS);
  EXPECT_FALSE(ShellLibraryHasArguments());
  // A non-null start value shows that the parse itself stores null; with nullptr here, a parse
  // that never touched List would pass as well.
  ARG_LIST *List = reinterpret_cast<ARG_LIST *>(1);
  EXPECT_EQ(ParseArgumentList(kLoaderTable, &List, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(PositionalCount(List), 0u);
  EXPECT_FALSE(HasOption(List, u"-f"));
  ShellLibraryTeardown();
  EXPECT_EQ(Model.LeakReport(), "");
}

// A leading -, + or / makes an argument look like an option, unless numbers are allowed and the
// rest is a number after a sign. So -12 and -0x1f are values, but /12 has no sign, -0x and - have
// no digits, and -1f has a hex digit without the 0x. Colons need TimeNumbers as well, with digits
// on both sides: -12:30 is then a value, while -12: and -:30 remain options.
TEST(ShellParserOptionLike, Table) {
  struct Row {
    const char16_t *Argument;
    bool NumbersAllowed;
    bool TimeNumbers;
    bool Expected;
  };
  const Row Rows[] = {
      {u"-f", false, false, true},    {u"/f", false, false, true},
      {u"+f", false, false, true},    {u"f", false, false, false},
      {u"", false, false, false},     {u"-12", false, false, true},
      {u"-12", true, false, false},   {u"+12", true, false, false},
      {u"/12", true, false, true},    {u"-0x1f", true, false, false},
      {u"-0x", true, false, true},    {u"-1f", true, false, true},
      {u"-", true, false, true},      {u"-12:30", true, false, true},
      {u"-12:30", true, true, false}, {u"-1:02:03", true, true, false},
      {u"-12:", true, true, true},    {u"-:30", true, true, true},
  };
  for (const Row &R : Rows) {
    // The comparison with FALSE turns the firmware BOOLEAN into a bool, so any nonzero result
    // counts as true.
    EXPECT_EQ(IsOptionLike(R.Argument, R.NumbersAllowed, R.TimeNumbers) != FALSE, R.Expected)
        << testing::PrintToString(std::u16string(R.Argument)) << " numbers " << R.NumbersAllowed
        << " time " << R.TimeNumbers;
  }
}

// Every allocation the parse makes can fail: the parse then reports it and leaves nothing.
TEST(ShellParserSweep, AllocationFailuresLeaveNothingBehind) {
  AllocationSweep Sweep;
  // The scenario returns true only for the result expected when no allocation fails. Running out
  // of memory is a legitimate outcome that returns false without a test failure; broken guarantees
  // are recorded with ADD_FAILURE. The ASSERT macros cannot be used here, because they return void
  // and the lambda returns bool.
  Sweep.Scenario = [](FirmwareModel &Model) {
    StaticModuleBinding Binding(Model, "Bootkite");
    EFI_HANDLE Collation = nullptr;
    if (UnicodeCollationInstall(&Collation) != EFI_SUCCESS) {
      return false;
    }
    // The unknown -zz stands last on purpose: by then the parse holds the joined "a b", a -q and a
    // -t with one value, all of which it has to give back when it fails.
    CHAR16 *Argv[] = {const_cast<CHAR16 *>(u"prog"), const_cast<CHAR16 *>(u"-m"),
                      const_cast<CHAR16 *>(u"a"),    const_cast<CHAR16 *>(u"b"),
                      const_cast<CHAR16 *>(u"-q"),   const_cast<CHAR16 *>(u"-t"),
                      const_cast<CHAR16 *>(u"x"),    const_cast<CHAR16 *>(u"-zz")};
    ARG_LIST *List = nullptr;
    CHAR16 *Offending = nullptr;
    // The 8 is the number of entries in Argv and must change with it. AutoPageBreak is FALSE
    // because this scenario sets up no shell whose page break could be switched.
    EFI_STATUS Status = ParseArgumentVector(kKindsTable, Argv, 8, &List, &Offending, FALSE, FALSE);
    bool Passed = Status == EFI_VOLUME_CORRUPTED && Offending != nullptr &&
                  std::u16string(Offending) == u"-zz";
    if (Status != EFI_VOLUME_CORRUPTED && Status != EFI_OUT_OF_RESOURCES) {
      ADD_FAILURE() << "unexpected status " << Status;
    }
    // The copy of the offending argument is an allocation like any other: when it fails the
    // parse is out of memory, not a bad command line without the argument to show.
    if (Status == EFI_VOLUME_CORRUPTED && Offending == nullptr) {
      ADD_FAILURE() << "bad command line reported without the offending argument";
    }
    if (Status == EFI_OUT_OF_RESOURCES && Offending != nullptr) {
      ADD_FAILURE() << "out of memory, yet an offending argument handed back";
    }
    // Released even though it should not exist, so that this mistake is reported once and does not
    // show up again as a leak.
    if (List != nullptr) {
      ADD_FAILURE() << "a failed parse handed back a list";
      ReleaseArgumentList(List);
    }
    if (Offending != nullptr) {
      FreePool(Offending);
    }
    UnicodeCollationUninstall(Collation);
    return Passed;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Without this, a sweep that never made an allocation fail would pass while testing nothing.
  EXPECT_GT(Result.FailurePointsTried, 0u);
}

TEST(ShellParserSweep, SuccessfulParseUnderAllocationFailures) {
  AllocationSweep Sweep;
  Sweep.Scenario = [](FirmwareModel &Model) {
    StaticModuleBinding Binding(Model, "Bootkite");
    EFI_HANDLE Collation = nullptr;
    if (UnicodeCollationInstall(&Collation) != EFI_SUCCESS) {
      return false;
    }
    // Covers an option without a value, one with a value and two positionals, so the allocations
    // of a successful parse are made to fail for each kind of entry.
    CHAR16 *Argv[] = {const_cast<CHAR16 *>(u"Bootkite"), const_cast<CHAR16 *>(u"Image"),
                      const_cast<CHAR16 *>(u"-c"), const_cast<CHAR16 *>(u"-f"),
                      const_cast<CHAR16 *>(u"rd")};
    ARG_LIST *List = nullptr;
    EFI_STATUS Status = ParseArgumentVector(kLoaderTable, Argv, 5, &List, nullptr, FALSE, FALSE);
    // The status is tested first, so the list is queried only after a parse that succeeded.
    bool Passed = Status == EFI_SUCCESS && PositionalCount(List) == 2 &&
                  Text(OptionValue(List, u"-f")) == u"rd";
    // Two outcomes are accepted: success, or out of memory with List still null. The offending
    // argument is not asked for, as nothing in this vector is invalid.
    if (Status != EFI_SUCCESS && (Status != EFI_OUT_OF_RESOURCES || List != nullptr)) {
      ADD_FAILURE() << "status " << Status;
    }
    // Also runs after a failed parse, where List is null.
    ReleaseArgumentList(List);
    UnicodeCollationUninstall(Collation);
    return Passed;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
}

}  // namespace
