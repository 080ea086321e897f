// The platform's HII database and string services: package lists copied in and removed, every
// kind of string block walked to the id asked for, the sizes and languages of GetString and
// GetLanguages, malformed lists and blocks refused and counted, and registration under
// allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/lib/globals.h"
#include "platform/core/alloc_sweep.h"
#include "platform/drivers/hii/hii_database.h"
#include "tests/support/leak_check.h"
#include "tests/support/static_module.h"

namespace {

using Bytes = std::vector<UINT8>;

// Appends the bytes as they lie in memory, so Put16 and Put32 yield the little-endian fields of
// the format on a little-endian host.
void Put(Bytes &Out, const void *Data, size_t Size) {
  const UINT8 *B = static_cast<const UINT8 *>(Data);
  Out.insert(Out.end(), B, B + Size);
}
void Put16(Bytes &Out, UINT16 V) {
  Put(Out, &V, 2);
}
void Put32(Bytes &Out, UINT32 V) {
  Put(Out, &V, 4);
}
// Adds one to the length to take in the terminator that c_str() guarantees; string blocks have no
// length field, and a reader finds the end by that zero.
void PutText(Bytes &Out, const std::u16string &Text) {
  Put(Out, Text.c_str(), (Text.size() + 1) * 2);
}

// Builds the body first and puts the 4-byte package header in front at the end, when the length is
// known. The fixed part is 46 bytes including that header, so "en-US" with its terminator gives a
// header size of 52.
Bytes StringPackage(const std::string &Language, const Bytes &Blocks) {
  Bytes Body;
  const UINT32 HeaderSize = static_cast<UINT32>(46 + Language.size() + 1);
  Put32(Body, HeaderSize);
  // The second field is the offset of the string blocks. It equals the header size because the
  // blocks start right behind the language name.
  Put32(Body, HeaderSize);
  Body.resize(Body.size() + 32, 0);
  Put16(Body, 1);
  Put(Body, Language.c_str(), Language.size() + 1);
  Body.insert(Body.end(), Blocks.begin(), Blocks.end());
  Bytes Out;
  // The length takes the low 24 bits and the type the top 8; the 4 added are the header itself.
  Put32(Out, static_cast<UINT32>(Body.size() + 4) | (EFI_HII_PACKAGE_STRINGS << 24));
  Body.insert(Body.begin(), Out.begin(), Out.end());
  return Body;
}

Bytes PackageList(const std::vector<Bytes> &Packages) {
  Bytes Out(16, 0x11);
  // Holds the place of the list length, which is patched in at offset 16 once the end package has
  // been added. The length covers the whole list, its 20-byte header included.
  Put32(Out, 0);
  for (const Bytes &P : Packages) {
    Out.insert(Out.end(), P.begin(), P.end());
  }
  Put32(Out, 4u | (EFI_HII_PACKAGE_END << 24));
  UINT32 Length = static_cast<UINT32>(Out.size());
  std::memcpy(Out.data() + 16, &Length, 4);
  return Out;
}

// Ids: 1 "English", 2 "two", 3 "three", 4-5 skipped, 6-8 skipped, 9 duplicates 2, a font block
// (no id), 10 "font", 11 compressed, 12 "last"; the blocks end there.
Bytes MixedBlocks() {
  // Ids are not stored in the blocks; a reader derives them by counting from 1, so inserting or
  // moving a block here shifts the ids after it and the table in the test that checks them.
  Bytes B;
  B.push_back(EFI_HII_SIBT_STRING_UCS2);
  PutText(B, u"English");
  B.push_back(EFI_HII_SIBT_STRINGS_UCS2);
  Put16(B, 2);
  PutText(B, u"two");
  PutText(B, u"three");
  B.push_back(EFI_HII_SIBT_SKIP1);
  B.push_back(2);
  B.push_back(EFI_HII_SIBT_SKIP2);
  Put16(B, 3);
  B.push_back(EFI_HII_SIBT_DUPLICATE);
  Put16(B, 2);
  B.push_back(EFI_HII_SIBT_EXT2);
  B.push_back(EFI_HII_SIBT_FONT);
  // The length of the whole block, the two type bytes and this field included: 1 + 1 + 2 + 1 + 2 +
  // 4 + 2 = 13. A walker steps over the block by this number, so it must change with the fields.
  Put16(B, 13);
  B.push_back(1);
  Put16(B, 19);
  Put32(B, 0);
  Put16(B, 0);
  B.push_back(EFI_HII_SIBT_STRING_UCS2_FONT);
  B.push_back(1);
  PutText(B, u"font");
  B.push_back(EFI_HII_SIBT_STRING_SCSU);
  // Five bytes, for the four characters and a single-byte terminator.
  Put(B, "scsu", 5);
  B.push_back(EFI_HII_SIBT_STRINGS_UCS2_FONT);
  B.push_back(1);
  Put16(B, 1);
  PutText(B, u"last");
  B.push_back(EFI_HII_SIBT_END);
  return B;
}

class HiiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HiiDatabaseInstall(&Handle_), EFI_SUCCESS);
    ASSERT_EQ(
        gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Db_)),
        EFI_SUCCESS);
    ASSERT_EQ(
        gBS->LocateProtocol(&kEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Str_)),
        EFI_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(HiiDatabaseUninstall(Handle_), EFI_SUCCESS); }

  // Takes the list by value, so overwriting it afterwards spoils this copy and not the caller's. A
  // database still reading from the list would then return wrong text.
  EFI_HII_HANDLE Register(Bytes List) {
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(Db_->NewPackageList(Db_, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                  nullptr, &Handle),
              EFI_SUCCESS);
    std::fill(List.begin(), List.end(), 0xA5);  // the database copied it
    return Handle;
  }
  // Asks for the size first and reads in a second call. Any status but EFI_BUFFER_TOO_SMALL from
  // the first call is the answer, and Out is left untouched, which is why the failing rows of the
  // id table expect an empty text.
  EFI_STATUS Get(EFI_HII_HANDLE List, const char *Language, EFI_STRING_ID Id, std::u16string *Out) {
    UINTN Size = 0;
    EFI_STATUS Status = Str_->GetString(Str_, Language, List, Id, nullptr, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return Status;
    }
    std::vector<CHAR16> Text(Size / 2);
    Status = Str_->GetString(Str_, Language, List, Id, Text.data(), &Size, nullptr);
    *Out = Text.data();
    // The size is in bytes and includes the terminator: "English" gives (7 + 1) * 2 = 16.
    EXPECT_EQ(Size, (Out->size() + 1) * 2);
    return Status;
  }

  FirmwareModel Model_;
  StaticModuleBinding Binding_{Model_, "Platform"};
  EFI_HANDLE Handle_ = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Db_ = nullptr;
  EFI_HII_STRING_PROTOCOL *Str_ = nullptr;
};

TEST_F(HiiTest, EveryKindOfBlockCountsIdsAsTheFormatSays) {
  EFI_HII_HANDLE List = Register(PackageList({StringPackage("en-US", MixedBlocks())}));
  struct Case {
    EFI_STRING_ID Id;
    EFI_STATUS Status;
    std::u16string Text;
  };
  // Skipped ids are not found, while id 11 exists in a compressed form that is not decoded and so
  // gives a different error. That 12 still reads "last" shows the walk got past the compressed
  // string correctly. Id 13 is just past the end, and 0 is below the first id.
  const Case Cases[] = {
      {1, EFI_SUCCESS, u"English"}, {2, EFI_SUCCESS, u"two"},   {3, EFI_SUCCESS, u"three"},
      {4, EFI_NOT_FOUND, u""},      {8, EFI_NOT_FOUND, u""},    {9, EFI_SUCCESS, u"two"},
      {10, EFI_SUCCESS, u"font"},   {11, EFI_UNSUPPORTED, u""}, {12, EFI_SUCCESS, u"last"},
      {13, EFI_NOT_FOUND, u""},     {0, EFI_NOT_FOUND, u""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Id);
    std::u16string Text;
    EXPECT_EQ(Get(List, "en-US", C.Id, &Text), C.Status);
    EXPECT_EQ(Text, C.Text);
  }
}

TEST_F(HiiTest, LanguagesSizesAndRemoval) {
  EFI_HII_HANDLE List =
      Register(PackageList({StringPackage("en-US", MixedBlocks()),
                            StringPackage("fr-FR", {EFI_HII_SIBT_STRING_UCS2, 'F', 0, 'r', 0, 0, 0,
                                                    EFI_HII_SIBT_END})}));
  std::u16string Text;
  EXPECT_EQ(Get(List, "EN-us", 1, &Text), EFI_SUCCESS) << "languages compare case-blind";
  // Each language package numbers its strings from 1 on its own, so id 1 is "English" in one and
  // "Fr" in the other.
  EXPECT_EQ(Get(List, "fr-FR", 1, &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"Fr");
  EXPECT_EQ(Get(List, "de-DE", 1, &Text), EFI_INVALID_LANGUAGE);

  // A buffer one character short is refused with the size needed; nothing is written.
  CHAR16 Short[7];
  std::fill(std::begin(Short), std::end(Short), 0x7777);
  UINTN Size = sizeof(Short);
  EXPECT_EQ(Str_->GetString(Str_, "en-US", List, 1, Short, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 16u);
  EXPECT_EQ(Short[0], 0x7777);
  EXPECT_EQ(Str_->GetString(Str_, nullptr, List, 1, Short, &Size, nullptr), EFI_INVALID_PARAMETER);

  CHAR8 Languages[32];
  Size = 5;
  EXPECT_EQ(Str_->GetLanguages(Str_, List, Languages, &Size), EFI_BUFFER_TOO_SMALL);
  // Two names of five characters, the semicolon and the terminator: 5 + 1 + 5 + 1 = 12.
  EXPECT_EQ(Size, 12u);
  Size = sizeof(Languages);
  EXPECT_EQ(Str_->GetLanguages(Str_, List, Languages, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Languages, "en-US;fr-FR");

  EXPECT_EQ(HiiDatabasePackageListCount(), 1u);
  EXPECT_EQ(Db_->RemovePackageList(Db_, List), EFI_SUCCESS);
  // The handle is stale by now and must be refused as unknown, by the string service below as
  // well.
  EXPECT_EQ(Db_->RemovePackageList(Db_, List), EFI_NOT_FOUND);
  EXPECT_EQ(Get(List, "en-US", 1, &Text), EFI_NOT_FOUND);
  EXPECT_EQ(HiiDatabasePackageListCount(), 0u);
}

TEST_F(HiiTest, MalformedListsAndBlocksAreRefusedAndCounted) {
  Bytes Good = PackageList({StringPackage("en-US", MixedBlocks())});
  Bytes NoEnd = Good;
  // Cuts off the 4-byte end package and then corrects the list length, so the missing end is the
  // one thing wrong.
  NoEnd.resize(NoEnd.size() - 4);
  UINT32 Length = static_cast<UINT32>(NoEnd.size());
  std::memcpy(NoEnd.data() + 16, &Length, 4);
  Bytes PastTheList = Good;
  // The largest length that 24 bits can hold, written into the first package's header at offset
  // 20, right behind the list header.
  UINT32 Huge = 0x00FFFFFF | (EFI_HII_PACKAGE_STRINGS << 24);
  std::memcpy(PastTheList.data() + 20, &Huge, 4);
  Bytes ShortLength = Good;
  // Exactly the list header, which leaves no room for any package, not even the end one.
  Length = 20;
  std::memcpy(ShortLength.data() + 16, &Length, 4);
  for (Bytes *List : {&NoEnd, &PastTheList, &ShortLength}) {
    // A copy, not the pointer: the counters go on changing behind the pointer, and the comparison
    // needs their earlier values.
    HII_REFUSALS Before = *HiiRefusals();
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(
        Db_->NewPackageList(Db_, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List->data()),
                            nullptr, &Handle),
        EFI_INVALID_PARAMETER);
    EXPECT_EQ(HiiRefusals()->MalformedList, Before.MalformedList + 1);
  }
  EXPECT_EQ(HiiDatabasePackageListCount(), 0u);

  // A string whose terminator would lie past its package ends the walk there.
  Bytes Cut = {EFI_HII_SIBT_STRING_UCS2, 'a', 0, 0, 0, EFI_HII_SIBT_STRING_UCS2, 'b', 0, 'c', 0};
  EFI_HII_HANDLE List = Register(PackageList({StringPackage("en-US", Cut)}));
  HII_REFUSALS Before = *HiiRefusals();
  std::u16string Text;
  EXPECT_EQ(Get(List, "en-US", 1, &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, u"a");
  EXPECT_EQ(Get(List, "en-US", 2, &Text), EFI_NOT_FOUND);
  // One more than before, although two ids were asked for: the walk to id 1 ends before it reaches
  // the broken block.
  EXPECT_EQ(HiiRefusals()->MalformedBlock, Before.MalformedBlock + 1);
  EXPECT_EQ(Db_->RemovePackageList(Db_, List), EFI_SUCCESS);
}

TEST(HiiSweep, RegistrationUnderAllocationFailuresKeepsNothing) {
  AllocationSweep Sweep;
  // Returns true only if the list was registered and the uninstall succeeded. After a failed
  // registration the database is still uninstalled, so that its own memory is given back.
  Sweep.Scenario = [](FirmwareModel &Model) {
    StaticModuleBinding Binding(Model, "Platform");
    EFI_HANDLE Handle = nullptr;
    if (HiiDatabaseInstall(&Handle) != EFI_SUCCESS) {
      return false;
    }
    EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
    gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Db));
    Bytes List = PackageList({StringPackage("en-US", MixedBlocks())});
    EFI_HII_HANDLE Registered = nullptr;
    bool Ok = Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                 nullptr, &Registered) == EFI_SUCCESS;
    // A list left registered is freed with the database.
    return HiiDatabaseUninstall(Handle) == EFI_SUCCESS && Ok;
  };
  AllocationSweepResult R = Sweep.Run();
  EXPECT_TRUE(R.Ok()) << R.Text();
  // Guards against a sweep that passes because it hardly failed anything: at least two allocations
  // must have been made to fail.
  EXPECT_GE(R.FailurePointsTried, 2u);
}

}  // namespace
