// The variable store: argument checks, reading with small buffers, deletion, append, attribute
// rules, enumeration, capacity, the state after ExitBootServices, and the file that keeps the
// non-volatile variables (restart, corruption, failed writes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/variables.h"

namespace {

// These tests drive a VariableStore directly, without a firmware model around it. They use two
// ways in: SetVariable and GetVariable with raw pointers and sizes as in UEFI, and the Write and
// Read helpers on vectors and optionals. The fixture gives a test its own file path and clears
// leftovers, since a store loads its file when constructed; a restart is therefore played by
// building a second store on the same path. Enumerate walks a store the way a UEFI caller would,
// and the order and visibility checks share it.
constexpr EFI_GUID kVendor =
    EFI_GUID_INIT(0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00);
// Differs from kVendor in the last byte alone, so a lookup that compares less than the whole GUID
// is caught, and that byte is enough to tell the two apart in Enumerate.
constexpr EFI_GUID kOther =
    EFI_GUID_INIT(0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01);
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;

// Takes the characters without a terminator, so "hello" is 5 bytes.
std::vector<UINT8> Bytes(const std::string &Text) {
  return {Text.begin(), Text.end()};
}

std::vector<UINT8> ReadFile(const std::string &Path) {
  // A missing file is not reported; it reads as an empty vector.
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string &Path, const std::vector<UINT8> &Data) {
  // Replaces the old content completely. The stream closes on return, so a store built next sees
  // all the bytes.
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

class VariablesTest : public ::testing::Test {
 protected:
  std::string File;

  void SetUp() override {
    // Process id and test name together keep tests that run at the same time apart.
    File = testing::TempDir() + "model_variables_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
    std::remove(File.c_str());
    // A leftover here would make a store choose another name for the damaged file it sets aside.
    std::remove((File + ".corrupt").c_str());
  }
  void TearDown() override {
    std::remove(File.c_str());
    std::remove((File + ".corrupt").c_str());
  }
};

// ---- SetVariable arguments ----

TEST_F(VariablesTest, SetVariableRefusesBadArguments) {
  VariableStore Store("");
  UINT8 Data[4] = {1, 2, 3, 4};
  struct Case {
    const char *Name;
    const CHAR16 *VarName;
    const EFI_GUID *Vendor;
    UINT32 Attributes;
    UINTN Size;
    const VOID *Data;
    EFI_STATUS Expected;
  };
  // Each row should fail for the one reason it names. The hardware error record has both access
  // bits and lacks just the non-volatile one. An authenticated write is a known attribute the
  // store does not offer, so it is unsupported, not invalid. Attributes 0 mean deletion even with
  // 4 bytes of data, whereas the append bit without access bits is an error and not a deletion.
  const Case Cases[] = {
      {"no name", nullptr, &kVendor, NV_BS, 4, Data, EFI_INVALID_PARAMETER},
      {"empty name", u"", &kVendor, NV_BS, 4, Data, EFI_INVALID_PARAMETER},
      {"no vendor", u"A", nullptr, NV_BS, 4, Data, EFI_INVALID_PARAMETER},
      {"size without data", u"A", &kVendor, NV_BS, 4, nullptr, EFI_INVALID_PARAMETER},
      {"runtime without boot-service access", u"A", &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, 4, Data,
       EFI_INVALID_PARAMETER},
      {"non-volatile alone", u"A", &kVendor, EFI_VARIABLE_NON_VOLATILE, 4, Data,
       EFI_INVALID_PARAMETER},
      {"hardware error record that is volatile", u"HwErrRec0001", &kVendor,
       BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 4, Data, EFI_INVALID_PARAMETER},
      {"unknown attribute bit", u"A", &kVendor, NV_BS | 0x100, 4, Data, EFI_INVALID_PARAMETER},
      {"time-based authenticated write", u"A", &kVendor,
       NV_BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 4, Data, EFI_UNSUPPORTED},
      {"append with no access attributes", u"A", &kVendor, EFI_VARIABLE_APPEND_WRITE, 4, Data,
       EFI_INVALID_PARAMETER},
      {"deleting what is not there", u"Missing", &kVendor, NV_BS, 0, nullptr, EFI_NOT_FOUND},
      {"deleting with attributes 0 what is not there", u"Missing", &kVendor, 0, 4, Data,
       EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    // Adds the row's name to a failure message, as the rows share one expectation.
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Store.SetVariable(C.VarName, C.Vendor, C.Attributes, C.Size, C.Data), C.Expected);
  }
  EXPECT_TRUE(Store.All().empty()) << "a refused write stores nothing";
}

// ---- GetVariable ----

TEST_F(VariablesTest, GetVariableWithBuffersOfEverySize) {
  VariableStore Store("");
  ASSERT_EQ(Store.Write(u"Boot0001", kVendor, NV_BS | EFI_VARIABLE_RUNTIME_ACCESS, Bytes("hello")),
            EFI_SUCCESS);
  UINT8 Buffer[16];
  UINT32 Attributes = 0;
  UINTN Size = 0;

  // A null buffer is accepted while the size is too small, so size and attributes can be queried
  // before allocating.
  EXPECT_EQ(Store.GetVariable(u"Boot0001", &kVendor, &Attributes, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attributes, NV_BS | EFI_VARIABLE_RUNTIME_ACCESS) << "reported with the size";

  // One byte short: no partial read, and the size comes back as the 5 needed.
  Size = 4;
  EXPECT_EQ(Store.GetVariable(u"Boot0001", &kVendor, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);

  Size = 5;
  EXPECT_EQ(Store.GetVariable(u"Boot0001", &kVendor, nullptr, &Size, nullptr),
            EFI_INVALID_PARAMETER)
      << "large enough but no buffer";

  // The buffer is larger than the value, so the size must come back lowered from 16 to 5.
  Size = sizeof(Buffer);
  Attributes = 0;
  ASSERT_EQ(Store.GetVariable(u"Boot0001", &kVendor, &Attributes, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(std::string(Buffer, Buffer + 5), "hello");

  // Same name under another GUID is another variable.
  EXPECT_EQ(Store.GetVariable(u"Boot0001", &kOther, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Store.GetVariable(u"boot0001", &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND)
      << "names are compared exactly";
  EXPECT_EQ(Store.GetVariable(u"", &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Store.GetVariable(nullptr, &kVendor, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetVariable(u"Boot0001", nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetVariable(u"Boot0001", &kVendor, nullptr, nullptr, Buffer),
            EFI_INVALID_PARAMETER);
}

// ---- Rewrite, delete, append ----

TEST_F(VariablesTest, RewriteDeleteAndAppendFollowTheAttributeRules) {
  VariableStore Store("");
  ASSERT_EQ(Store.Write(u"Config", kVendor, NV_BS, Bytes("one")), EFI_SUCCESS);
  // Other attributes for an existing variable: refused, the old value stays.
  EXPECT_EQ(Store.Write(u"Config", kVendor, BS, Bytes("two")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.Read(u"Config", kVendor), Bytes("one"));
  // With matching attributes the value is replaced whole, and the new one may be longer than the
  // old.
  ASSERT_EQ(Store.Write(u"Config", kVendor, NV_BS, Bytes("three")), EFI_SUCCESS);
  EXPECT_EQ(Store.Read(u"Config", kVendor), Bytes("three"));

  // Append adds to the end; appending nothing changes nothing and deletes nothing.
  ASSERT_EQ(Store.Write(u"Config", kVendor, NV_BS | EFI_VARIABLE_APPEND_WRITE, Bytes("+4")),
            EFI_SUCCESS);
  // The append bit belongs to the call and not to the variable: the next append passes the same
  // attributes and still matches.
  EXPECT_EQ(Store.Read(u"Config", kVendor), Bytes("three+4"));
  // Without the append bit, a write of no data would delete the variable.
  ASSERT_EQ(Store.Write(u"Config", kVendor, NV_BS | EFI_VARIABLE_APPEND_WRITE, {}), EFI_SUCCESS);
  EXPECT_EQ(Store.Read(u"Config", kVendor), Bytes("three+4"));
  // Appending to a variable that does not exist creates it.
  ASSERT_EQ(Store.Write(u"Log", kVendor, BS | EFI_VARIABLE_APPEND_WRITE, Bytes("a")), EFI_SUCCESS);
  EXPECT_EQ(Store.Read(u"Log", kVendor), Bytes("a"));

  // Deleting with the wrong attributes is refused; with size 0 or attributes 0 it works.
  EXPECT_EQ(Store.SetVariable(u"Config", &kVendor, BS, 0, nullptr), EFI_INVALID_PARAMETER);
  // The refused deletion must leave the variable in place for the valid one that follows.
  EXPECT_TRUE(Store.Read(u"Config", kVendor).has_value());
  EXPECT_EQ(Store.SetVariable(u"Config", &kVendor, NV_BS, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Store.Read(u"Config", kVendor).has_value());
  // Attributes 0 delete whatever size and data say, so this byte is never stored.
  UINT8 Any = 1;
  EXPECT_EQ(Store.SetVariable(u"Log", &kVendor, 0, 1, &Any), EFI_SUCCESS);
  EXPECT_FALSE(Store.Read(u"Log", kVendor).has_value());
  EXPECT_EQ(Store.SetVariable(u"Log", &kVendor, 0, 0, nullptr), EFI_NOT_FOUND);
}

// ---- GetNextVariableName ----

std::vector<std::pair<std::u16string, UINT8>> Enumerate(const VariableStore &Store) {
  std::vector<std::pair<std::u16string, UINT8>> Seen;
  // Room for just a terminator: it makes the empty name that starts the walk, and it is too small
  // for any real name, so the growing path runs too.
  std::vector<CHAR16> Name(1, 0);
  EFI_GUID Guid = {};
  for (;;) {
    // Counted in bytes and set again each round, since the call overwrites it.
    UINTN Size = Name.size() * sizeof(CHAR16);
    EFI_STATUS S = Store.GetNextVariableName(&Size, Name.data(), &Guid);
    if (S == EFI_BUFFER_TOO_SMALL) {
      // A size that did not grow would repeat the same call without end. For "A" the first try
      // offers 2 bytes and 4 are asked for.
      EXPECT_GT(Size, Name.size() * sizeof(CHAR16));
      Name.resize(Size / sizeof(CHAR16));  // keeps the previous name in front
      continue;
    }
    if (S == EFI_NOT_FOUND) {
      break;
    }
    EXPECT_EQ(S, EFI_SUCCESS);
    // The limit ends the walk if a store keeps returning names, for example by going round in a
    // circle.
    if (S != EFI_SUCCESS || Seen.size() > 100) {
      break;
    }
    // On success the size covers the name and its terminator: (1 + 1) * 2 = 4 bytes for "A".
    EXPECT_EQ(Size, (Char16Length(Name.data()) + 1) * sizeof(CHAR16));
    Seen.emplace_back(std::u16string(Name.data()), Guid.Data4[7]);
  }
  return Seen;
}

TEST_F(VariablesTest, EnumerationVisitsEveryVariableOnceInCreationOrder) {
  VariableStore Store("");
  ASSERT_EQ(Store.Write(u"A", kVendor, BS, Bytes("1")), EFI_SUCCESS);
  ASSERT_EQ(Store.Write(u"A", kOther, BS, Bytes("2")), EFI_SUCCESS);
  // Its 28 characters and terminator need 58 bytes, so the buffer has to grow in the middle of the
  // walk, with the previous name still in it to continue from.
  ASSERT_EQ(Store.Write(u"LongerNameThanTheFirstBuffer", kVendor, NV_BS, Bytes("3")), EFI_SUCCESS);
  ASSERT_EQ(Store.Write(u"B", kVendor, BS, Bytes("4")), EFI_SUCCESS);
  using Seen = std::vector<std::pair<std::u16string, UINT8>>;
  EXPECT_EQ(
      Enumerate(Store),
      (Seen{{u"A", 0x00}, {u"A", 0x01}, {u"LongerNameThanTheFirstBuffer", 0x00}, {u"B", 0x00}}));
  // Rewriting keeps the place; deleting takes it out.
  ASSERT_EQ(Store.Write(u"A", kVendor, BS, Bytes("changed")), EFI_SUCCESS);
  // Removes the second "A" by its GUID; the first, rewritten just before, must keep its place at
  // the front.
  ASSERT_EQ(Store.SetVariable(u"A", &kOther, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Enumerate(Store),
            (Seen{{u"A", 0x00}, {u"LongerNameThanTheFirstBuffer", 0x00}, {u"B", 0x00}}));
}

TEST_F(VariablesTest, EnumerationRefusesBadArguments) {
  VariableStore Store("");
  ASSERT_EQ(Store.Write(u"A", kVendor, BS, Bytes("1")), EFI_SUCCESS);
  CHAR16 Name[8] = u"A";
  // "A" exists under kVendor only, so the pair gives no position to continue from.
  EFI_GUID Guid = kOther;
  UINTN Size = sizeof(Name);
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_INVALID_PARAMETER)
      << "a name and GUID that are no variable";
  // Both characters lie within the given 4 bytes, so the store must stop looking there and not
  // read on for a terminator.
  CHAR16 Unterminated[2] = {u'A', u'B'};
  Size = sizeof(Unterminated);
  // A valid GUID again, so that the missing terminator is the one thing wrong.
  Guid = kVendor;
  EXPECT_EQ(Store.GetNextVariableName(&Size, Unterminated, &Guid), EFI_INVALID_PARAMETER)
      << "no terminator within the given size";
  EXPECT_EQ(Store.GetNextVariableName(nullptr, Name, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetNextVariableName(&Size, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, nullptr), EFI_INVALID_PARAMETER);
  // Size and GUID are made valid again: now the pair is found, and the answer is the end of the
  // list instead of an argument error.
  Size = sizeof(Name);
  Guid = kVendor;
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_NOT_FOUND) << "A was the last";
}

// ---- Capacity ----

TEST_F(VariablesTest, CapacityIsEnforcedAndReported) {
  VariableStore Store("");
  // The first number is the space for the whole store, the second the limit for one variable with
  // its overhead.
  Store.SetCapacity(1024, 256);
  UINT64 Max = 0;
  UINT64 Remaining = 0;
  UINT64 MaxVariable = 0;
  ASSERT_EQ(Store.QueryVariableInfo(NV_BS, &Max, &Remaining, &MaxVariable), EFI_SUCCESS);
  EXPECT_EQ(Max, 1024u);
  EXPECT_EQ(Remaining, 1024u);
  EXPECT_EQ(MaxVariable, 256u - VariableStore::kRecordOverhead);

  std::vector<UINT8> Data(100, 0x42);
  ASSERT_EQ(Store.Write(u"V0", kVendor, NV_BS, Data), EFI_SUCCESS);
  ASSERT_EQ(Store.QueryVariableInfo(NV_BS, &Max, &Remaining, &MaxVariable), EFI_SUCCESS);
  // The name is charged with its terminator: "V0" is 3 characters or 6 bytes, so the cost is the
  // overhead plus 106.
  UINT64 Cost = VariableStore::kRecordOverhead + 3 * sizeof(CHAR16) + 100;
  EXPECT_EQ(Remaining, 1024u - Cost);
  ASSERT_EQ(Store.QueryVariableInfo(BS, &Max, &Remaining, &MaxVariable), EFI_SUCCESS);
  EXPECT_EQ(Remaining, 1024u) << "volatile storage is counted apart";

  // 300 bytes exceed the limit of 256 before any overhead. This is an argument error, unlike a
  // full store, which is out of resources.
  EXPECT_EQ(Store.Write(u"Big", kVendor, NV_BS, std::vector<UINT8>(300)), EFI_INVALID_PARAMETER)
      << "one variable larger than the maximum";
  // Starts at 1 because V0 is already stored; the count is also the digit of the next name.
  int Stored = 1;
  EFI_STATUS S = EFI_SUCCESS;
  // The bound of 100 ends the loop if capacity were never enforced.
  while (S == EFI_SUCCESS && Stored < 100) {
    // A single added character keeps each name as long as "V0" and so each cost the same. A cost
    // of at least 106 lets no more than 9 fit into 1024, so the digits do not run out.
    std::u16string Name = u"V" + std::u16string(1, static_cast<char16_t>(u'0' + Stored));
    S = Store.Write(Name, kVendor, NV_BS, Data);
    // Adds 1 for a success and 0 for the write that ends the loop.
    Stored += S == EFI_SUCCESS;
  }
  EXPECT_EQ(S, EFI_OUT_OF_RESOURCES);
  // The division rounds down, as a variable that fits only in part is refused.
  EXPECT_EQ(Stored, static_cast<int>(1024 / Cost));
  // Replacing a variable with one of the same size still fits: its old space is given back.
  EXPECT_EQ(Store.Write(u"V0", kVendor, NV_BS, std::vector<UINT8>(100, 1)), EFI_SUCCESS);

  // Queries follow the rules for writes: runtime access without boot-service access is no valid
  // combination.
  EXPECT_EQ(Store.QueryVariableInfo(0, &Max, &Remaining, &MaxVariable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(EFI_VARIABLE_RUNTIME_ACCESS, &Max, &Remaining, &MaxVariable),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(NV_BS, nullptr, &Remaining, &MaxVariable),
            EFI_INVALID_PARAMETER);
}

// ---- After ExitBootServices ----

TEST_F(VariablesTest, OnlyRuntimeVariablesRemainAfterExitBootServices) {
  VariableStore Store("");
  ASSERT_EQ(Store.Write(u"BootOnly", kVendor, BS, Bytes("b")), EFI_SUCCESS);
  ASSERT_EQ(Store.Write(u"Runtime", kVendor, BS_RT, Bytes("r")), EFI_SUCCESS);
  // From here on the store shows variables only if they have runtime access.
  Store.OnExitBootServices();
  UINTN Size = 8;
  UINT8 Buffer[8];
  EXPECT_EQ(Store.GetVariable(u"BootOnly", &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Store.GetVariable(u"Runtime", &kVendor, nullptr, &Size, Buffer), EFI_SUCCESS);
  // Attributes without runtime access are invalid from now on, whether the variable was there
  // before or not.
  EXPECT_EQ(Store.Write(u"BootOnly", kVendor, BS, Bytes("x")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.Write(u"New", kVendor, BS, Bytes("x")), EFI_INVALID_PARAMETER);
  // A new variable is accepted at this point because it is both non-volatile and runtime
  // accessible.
  EXPECT_EQ(Store.Write(u"New", kVendor, NV_BS_RT, Bytes("x")), EFI_SUCCESS);
  using Seen = std::vector<std::pair<std::u16string, UINT8>>;
  // The hidden variable is skipped, and the others keep their creation order.
  EXPECT_EQ(Enumerate(Store), (Seen{{u"Runtime", 0}, {u"New", 0}}));
}

TEST_F(VariablesTest, AfterExitBootServicesVolatileVariablesAreReadOnly) {
  // The operating system may still change the non-volatile runtime variables; the volatile ones
  // it can read but neither change, delete nor add to.
  VariableStore Store("");
  ASSERT_EQ(Store.Write(u"Volatile", kVendor, BS_RT, Bytes("v")), EFI_SUCCESS);
  ASSERT_EQ(Store.Write(u"Persistent", kVendor, NV_BS_RT, Bytes("p")), EFI_SUCCESS);
  Store.OnExitBootServices();
  // An existing volatile variable is write-protected, whichever way the change is tried, deletion
  // by attributes 0 included. "Fresh" does not exist, so there is nothing to protect and its
  // attributes are what is refused.
  struct Case {
    const char *What;
    const char16_t *Name;
    UINT32 Attributes;
    const char *Data;
    EFI_STATUS Expected;
  } Cases[] = {
      {"rewrite a volatile one", u"Volatile", BS_RT, "w", EFI_WRITE_PROTECTED},
      {"append to a volatile one", u"Volatile", BS_RT | EFI_VARIABLE_APPEND_WRITE, "w",
       EFI_WRITE_PROTECTED},
      {"delete a volatile one by size", u"Volatile", BS_RT, "", EFI_WRITE_PROTECTED},
      {"delete a volatile one by attributes", u"Volatile", 0, "w", EFI_WRITE_PROTECTED},
      {"make a volatile one", u"Fresh", BS_RT, "f", EFI_INVALID_PARAMETER},
      {"rewrite a non-volatile one", u"Persistent", NV_BS_RT, "q", EFI_SUCCESS},
      {"make a non-volatile one", u"Made", NV_BS_RT, "m", EFI_SUCCESS},
  };
  // The rows run in order on one store, so the checks after the loop see their combined effect.
  for (const Case &C : Cases) {
    EXPECT_EQ(Store.Write(C.Name, kVendor, C.Attributes, Bytes(C.Data)), C.Expected) << C.What;
  }
  EXPECT_EQ(Store.Read(u"Volatile", kVendor), Bytes("v"));
  EXPECT_EQ(Store.Read(u"Fresh", kVendor), std::nullopt);
  EXPECT_EQ(Store.Read(u"Persistent", kVendor), Bytes("q"));
  EXPECT_EQ(Store.Read(u"Made", kVendor), Bytes("m"));
}

// ---- Persistence ----

TEST_F(VariablesTest, NonVolatileVariablesSurviveARestart) {
  {
    VariableStore Store(File);
    EXPECT_EQ(Store.LoadStatus(), EFI_SUCCESS) << "no file yet is an empty store";
    ASSERT_EQ(Store.Write(u"Kept", kVendor, NV_BS, Bytes("persist")), EFI_SUCCESS);
    ASSERT_EQ(Store.Write(u"Gone", kVendor, BS, Bytes("volatile")), EFI_SUCCESS);
    ASSERT_EQ(Store.Write(u"Deleted", kOther, NV_BS, Bytes("x")), EFI_SUCCESS);
    ASSERT_EQ(Store.SetVariable(u"Deleted", &kOther, 0, 0, nullptr), EFI_SUCCESS);
    // The three are creating "Kept", creating "Deleted" and deleting it. That deletion passes
    // attributes 0, so the stored attributes must decide that the file changes.
    EXPECT_EQ(Store.FileWrites(), 3u) << "only non-volatile changes write the file";
  }
  // The first store is gone by now, so what this one holds was loaded from the file by its
  // constructor.
  VariableStore Again(File);
  EXPECT_EQ(Again.LoadStatus(), EFI_SUCCESS);
  UINT32 Attributes = 0;
  EXPECT_EQ(Again.Read(u"Kept", kVendor, &Attributes), Bytes("persist"));
  EXPECT_EQ(Attributes, NV_BS);
  EXPECT_FALSE(Again.Read(u"Gone", kVendor).has_value());
  EXPECT_FALSE(Again.Read(u"Deleted", kOther).has_value());
  EXPECT_EQ(Again.All().size(), 1u);
}

TEST_F(VariablesTest, ADamagedFileIsKeptAsideAndTheStoreStartsEmpty) {
  {
    VariableStore Store(File);
    ASSERT_EQ(Store.Write(u"Kept", kVendor, NV_BS, Bytes("persist")), EFI_SUCCESS);
  }
  // A real file is the base for the damaged ones, so each differs from a good one just where it is
  // meant to.
  const std::vector<UINT8> Good = ReadFile(File);
  // Makes sure that the edits at index 8 and in the middle, and the cut of 5 bytes, fall inside
  // the file.
  ASSERT_GT(Good.size(), 20u);
  struct Case {
    const char *Name;
    std::vector<UINT8> Content;
    EFI_STATUS Expected;
  };
  std::vector<UINT8> Flipped = Good;
  Flipped[Flipped.size() / 2] ^= 0x01;
  std::vector<UINT8> Truncated(Good.begin(), Good.end() - 5);
  std::vector<UINT8> NewVersion = Good;
  // Nothing else in the file is adjusted to this byte, yet the expected status is a wrong version
  // and not corruption. The version therefore has to be judged before the content is checked for
  // damage.
  NewVersion[8] = 2;
  std::vector<UINT8> NotOurs = Bytes("not a variable store at all");
  // The last row is a file of zero length. It counts as damaged, unlike a missing file, which is a
  // normal empty store.
  const Case Cases[] = {
      {"one bit flipped", Flipped, EFI_VOLUME_CORRUPTED},
      {"cut short", Truncated, EFI_VOLUME_CORRUPTED},
      {"a later version", NewVersion, EFI_INCOMPATIBLE_VERSION},
      {"another file", NotOurs, EFI_VOLUME_CORRUPTED},
      {"empty", {}, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteFile(File, C.Content);
    // Without this, the file set aside in an earlier round would stay, the new one would go to
    // another name, and the comparison below would read the old content.
    std::remove((File + ".corrupt").c_str());
    VariableStore Store(File);
    EXPECT_EQ(Store.LoadStatus(), C.Expected);
    EXPECT_TRUE(Store.All().empty());
    EXPECT_EQ(ReadFile(File + ".corrupt"), C.Content) << "nothing of the bad file is lost";
    // The store works on: a new write makes a good file again.
    ASSERT_EQ(Store.Write(u"Fresh", kVendor, NV_BS, Bytes("y")), EFI_SUCCESS);
    // A second store on the same path shows that the write reached the file and not just the
    // memory of the first.
    VariableStore Reloaded(File);
    EXPECT_EQ(Reloaded.LoadStatus(), EFI_SUCCESS);
    EXPECT_EQ(Reloaded.Read(u"Fresh", kVendor), Bytes("y"));
  }
}

TEST_F(VariablesTest, ASecondDamagedFileDoesNotReplaceTheFirstOneSetAside) {
  WriteFile(File, Bytes("first bad file"));
  { VariableStore Store(File); }
  // The first bad file was moved away by the store built above, so this creates a new file under
  // the original name.
  WriteFile(File, Bytes("second bad file"));
  { VariableStore Store(File); }
  EXPECT_EQ(ReadFile(File + ".corrupt"), Bytes("first bad file"));
  EXPECT_EQ(ReadFile(File + ".corrupt.1"), Bytes("second bad file"));
  // TearDown removes the plain .corrupt file but not the numbered one.
  std::remove((File + ".corrupt.1").c_str());
}

TEST_F(VariablesTest, AFailedWriteChangesNeitherTheStoreNorTheFile) {
  VariableStore Store(File);
  ASSERT_EQ(Store.Write(u"Kept", kVendor, NV_BS, Bytes("old")), EFI_SUCCESS);
  const std::vector<UINT8> Before = ReadFile(File);
  // Two failures are armed, one for the rewrite and one for the deletion below.
  Store.FailNextNonVolatileWrites(2);
  EXPECT_EQ(Store.Write(u"Kept", kVendor, NV_BS, Bytes("new")), EFI_DEVICE_ERROR);
  // A deletion of a non-volatile variable has to reach the file as well, so it fails the same way
  // and the variable stays.
  EXPECT_EQ(Store.SetVariable(u"Kept", &kVendor, 0, 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Store.Write(u"Volatile", kVendor, BS, Bytes("v")), EFI_SUCCESS)
      << "volatile writes do not touch the device";
  EXPECT_EQ(Store.Read(u"Kept", kVendor), Bytes("old"));
  // Compares the whole file, so a partly written one would show up too.
  EXPECT_EQ(ReadFile(File), Before);

  // A directory where the file should be: neither read nor moved aside, and writes fail.
  VariableStore Directory(testing::TempDir());
  EXPECT_EQ(Directory.LoadStatus(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Directory.Write(u"X", kVendor, NV_BS, Bytes("x")), EFI_DEVICE_ERROR);
  struct stat St;
  // The directory is still there under its own name, so it was not set aside like a damaged file.
  EXPECT_EQ(stat(testing::TempDir().c_str(), &St), 0);

  // A file that cannot be written at all (its directory does not exist).
  VariableStore Nowhere(testing::TempDir() + "no-such-directory-" + std::to_string(getpid()) +
                        "/vars.bin");
  EXPECT_EQ(Nowhere.Write(u"X", kVendor, NV_BS, Bytes("x")), EFI_DEVICE_ERROR);
  // The variable must not stay in memory when the file could not be written, or the store would
  // show something that a restart loses.
  EXPECT_TRUE(Nowhere.All().empty());
}

}  // namespace
