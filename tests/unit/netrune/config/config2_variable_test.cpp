// The saved variable through the model's non-volatile store: the bytes a fresh controller gets,
// damaged variables (a bad sum, or offsets, sizes and counts that contradict the variable's
// size) deleted and rewritten with the defaults, records that do not fit their item skipped, a
// saved static configuration replayed at start, the configuration surviving a model restart on
// a variable file, and the 16-bit limit on the variable's size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "config2_fixture.h"

namespace config2_test {
namespace {

// The expected bytes wherever the driver falls back to its defaults: a 4-byte header, one 12-byte
// record and the 4-byte policy.
const std::vector<UINT8> kDefaultVariable =
    MakeVariable({{Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyDhcp)}});

// Sums the whole variable including its stored checksum field, so an intact variable gives 0xFFFF
// and no field has to be skipped.
UINT16 SumOf(const std::vector<UINT8> &Bytes) {
  return NetChecksumBuffer(Bytes.data(), static_cast<UINT32>(Bytes.size()));
}

// Checks the saved bytes field by field before comparing them with kDefaultVariable, so the layout
// MakeVariable produces is itself held against what the driver writes.
TEST_F(Config2Test, AFreshControllerGetsTwentyBytesHoldingTheDhcpPolicy) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  UINT32 Attributes = 0;
  std::optional<std::vector<UINT8>> Saved =
      Model().Variables().Read(kVariableA, kEfiIp4Config2ProtocolGuid, &Attributes);
  ASSERT_TRUE(Saved.has_value());
  const std::vector<UINT8> &V = *Saved;
  ASSERT_EQ(V.size(), 20u);
  // 3 is the non-volatile attribute (1) together with boot service access (2).
  EXPECT_EQ(Attributes, 3u);
  EXPECT_EQ(SumOf(V), 0xFFFF);
  EXPECT_EQ(V[2] | V[3] << 8, 1);  // one record
  IP4_CONFIG2_SAVED_RECORD Record = RecordOf(V, 0);
  // The data starts right behind the table: 4 header bytes plus one 12-byte record is 16.
  EXPECT_EQ(Record.Offset, 16);
  EXPECT_EQ(Record.Reserved, 0);
  EXPECT_EQ(Record.DataSize, 4u);
  EXPECT_EQ(Record.DataType, static_cast<UINT32>(Ip4Config2DataTypePolicy));
  EXPECT_EQ(std::vector<UINT8>(V.begin() + 16, V.end()), PolicyBytes(Ip4Config2PolicyDhcp));
  EXPECT_EQ(V, kDefaultVariable);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress).first, EFI_NOT_FOUND);
  // A variable that does not exist yet is not counted as a damaged one.
  EXPECT_EQ(Service().State()->Drops.VariableDamaged, 0u);
}

struct DamageCase {
  const char *Name;
  std::vector<UINT8> Bytes;
};

// A valid static variable to damage: policy, one manual address, one gateway.
std::vector<UINT8> StaticVariable() {
  // Three records make the table end at 4 + 3 * 12 = 40, and 4 + 8 + 4 bytes of data bring the
  // total to 56. The field offsets in the damage cases rely on this order of records.
  return MakeVariable({{Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)},
                       {Ip4Config2DataTypeManualAddress, ManualList({{"10.0.0.5", "255.0.0.0"}})},
                       {Ip4Config2DataTypeGateway, AddressList({"10.0.0.1"})}});
}

// The static variable with a 16-bit field rewritten and the sum made right again, so that only
// the layout is wrong.
std::vector<UINT8> WithField(size_t Offset, UINT32 Value, size_t Width) {
  // Offset counts bytes from the start of the variable, and record i begins at 4 + 12 * i. Width
  // is 2 for a count or a record offset and 4 for a data size; the copy takes the low bytes of
  // Value, which relies on a little-endian host.
  std::vector<UINT8> V = StaticVariable();
  std::memcpy(V.data() + Offset, &Value, Width);
  // Without a matching sum the variable would be rejected for its checksum and the layout checks
  // would never be reached.
  FixChecksum(V);
  return V;
}

TEST_F(Config2Test, ADamagedVariableIsDeletedAndRewrittenWithTheDefaults) {
  std::vector<UINT8> BadSum = StaticVariable();
  // Flips one data bit and leaves the stored sum alone, so the checksum is what gives this case
  // away.
  BadSum[BadSum.size() - 1] ^= 0x40;
  std::vector<UINT8> Odd = StaticVariable();
  Odd.push_back(0x5A);  // a trailing byte: the sum no longer holds
  std::vector<UINT8> Big(IP4_CONFIG2_VARIABLE_MAX_SIZE + 1, 0);
  Big[2] = 0;
  // With no records and a matching sum, the size of one byte over the maximum is all that is left
  // to object to.
  FixChecksum(Big);
  // The patched fields follow from the layout. Byte 2 is the record count: 40 records would need 4
  // + 40 * 12 = 484 bytes, far more than 56. Byte 4 is the offset of record 0, and 20 points into
  // the table, which ends at 40. Byte 16 is the offset of record 1 and byte 32 the data size of
  // record 2. A size of 0xFFFFFFFF catches a bounds check that adds in 32 bits, where offset n
  // plus that size wraps round to n - 1.
  const std::vector<DamageCase> Cases = {
      {"a wrong sum", BadSum},
      {"a byte appended", Odd},
      {"three bytes, shorter than the header", {0xFF, 0xFF, 0x00}},
      {"more records than the variable holds", WithField(2, 40, 2)},
      {"a record offset inside the record table", WithField(4, 20, 2)},
      {"a record offset past the end", WithField(4 + 12, 60000, 2)},
      {"a record size running past the end", WithField(4 + 12 * 2 + 4, 9, 4)},
      {"a record size of 4 GiB", WithField(4 + 4, 0xFFFFFFFFu, 4)},
      {"records whose data together exceed the space after the table",
       [] {
         // Three records all naming the same last 8 bytes: each inside, together too many.
         std::vector<UINT8> V = StaticVariable();
         IP4_CONFIG2_SAVED_RECORD Manual = RecordOf(V, 1);
         // This copy of the manual address record's range replaces records 0 and 2. Three times 8
         // bytes claims 24 from the 16 behind the table, although each record on its own stays in
         // bounds.
         IP4_CONFIG2_SAVED_RECORD Policy = {Manual.Offset, 0, 8, Ip4Config2DataTypeGateway};
         std::memcpy(V.data() + 4, &Policy, 12);
         std::memcpy(V.data() + 4 + 24, &Policy, 12);
         FixChecksum(V);
         return V;
       }()},
      {"more than 65,535 bytes", Big},
  };
  for (const DamageCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    // The raised limits let the store accept the case of more than 65,535 bytes. They are set
    // after each Restart and before the write that needs them.
    Stack->Model.Variables().SetCapacity(1 << 20, 1 << 18);
    WriteSavedA(Case.Bytes);
    ASSERT_EQ(Service().Start(), EFI_SUCCESS);
    EXPECT_EQ(SavedA(), kDefaultVariable);
    // The count is 1 in every round, because each case begins with a restart and damages the
    // variable once.
    EXPECT_EQ(Service().State()->Drops.VariableDamaged, 1u);
    EXPECT_EQ(Service().State()->CurrentPolicy, Ip4Config2PolicyDhcp);
    // Nothing is taken from a damaged variable, not even the records that are well formed by
    // themselves.
    EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress).first, EFI_NOT_FOUND);
    EXPECT_EQ(Service().Get(Ip4Config2DataTypeGateway).first, EFI_NOT_FOUND);
  }
}

struct MisfitCase {
  const char *Name;
  SavedItem Record;
  // A pointer to member lets each case name the drop counter that must rise, so the loop can check
  // it without branching on the case.
  UINT32 IP4_CONFIG2_DROP_COUNTS::*Counter;
};

TEST_F(Config2Test, RecordsThatDoNotFitTheirItemAreSkippedAndTheRestIsTaken) {
  // Each case breaks one rule: the type must be known, a policy must be 4 bytes and hold a valid
  // value, manual addresses come in 8-byte entries so 12 bytes do not divide evenly, and a gateway
  // list may not be empty. The 0x41 filler would show up in the interface name if that record were
  // ever taken.
  const std::vector<MisfitCase> Cases = {
      {"an unknown data type", {9, {1, 2, 3, 4}}, &IP4_CONFIG2_DROP_COUNTS::RecordUnknownType},
      {"an 8-byte policy",
       {Ip4Config2DataTypePolicy, std::vector<UINT8>(8)},
       &IP4_CONFIG2_DROP_COUNTS::RecordMisfit},
      {"policy 5",
       {Ip4Config2DataTypePolicy, PolicyBytes(5)},
       &IP4_CONFIG2_DROP_COUNTS::RecordMisfit},
      {"interface information, which is never saved",
       {Ip4Config2DataTypeInterfaceInfo, std::vector<UINT8>(128, 0x41)},
       &IP4_CONFIG2_DROP_COUNTS::RecordMisfit},
      {"a 12-byte manual address",
       {Ip4Config2DataTypeManualAddress, std::vector<UINT8>(12, 10)},
       &IP4_CONFIG2_DROP_COUNTS::RecordMisfit},
      {"an empty gateway list",
       {Ip4Config2DataTypeGateway, {}},
       &IP4_CONFIG2_DROP_COUNTS::RecordMisfit},
  };
  const std::vector<UINT8> Dns = AddressList({"10.9.9.9"});
  for (const MisfitCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    // The misfit first, then a static policy and a DNS server that must still be taken.
    std::vector<UINT8> V =
        MakeVariable({Case.Record,
                      {Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)},
                      {Ip4Config2DataTypeDnsServer, Dns}});
    WriteSavedA(V);
    ASSERT_EQ(Service().Start(), EFI_SUCCESS);
    EXPECT_EQ(SavedA(), V);  // loaded, so not rewritten
    EXPECT_EQ(Service().State()->Drops.*Case.Counter, 1u);
    EXPECT_EQ(Service().State()->Drops.VariableDamaged, 0u);
    // For the two policy cases this also shows that a skipped policy record does not block the
    // good one after it.
    EXPECT_EQ(Service().State()->CurrentPolicy, Ip4Config2PolicyStatic);
    EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer), std::make_pair(EFI_SUCCESS, Dns));
    EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress).first, EFI_NOT_FOUND);
    // The name must still be the driver's own, which proves that the saved interface information
    // did not overwrite it.
    auto [Status, Info] = Service().Get(Ip4Config2DataTypeInterfaceInfo);
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(
        std::u16string(reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data())->Name),
        u"eth0");
  }
}

// Starts from a stored variable alone, with no SetData call, so the address, ARP child, routes and
// items checked below can have come from nowhere else.
TEST_F(Config2Test, ASavedStaticConfigurationIsAppliedAtStartWithoutBeingRewritten) {
  const std::vector<UINT8> Manual = ManualList({{"10.0.0.5", "255.255.255.0"}});
  const std::vector<UINT8> Gateways = AddressList({"10.0.0.1"});
  const std::vector<UINT8> Dns = AddressList({"10.0.0.53", "10.0.0.54"});
  const std::vector<UINT8> V =
      MakeVariable({{Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)},
                    {Ip4Config2DataTypeManualAddress, Manual},
                    {Ip4Config2DataTypeGateway, Gateways},
                    {Ip4Config2DataTypeDnsServer, Dns}});
  WriteSavedA(V);
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);

  IP4_SERVICE_BLOCK *Sb = Service().Sb;
  EXPECT_EQ(Service().State()->CurrentPolicy, Ip4Config2PolicyStatic);
  ASSERT_NE(Sb->PrimaryInterface, nullptr);
  EXPECT_EQ(Sb->PrimaryInterface->StationAddress, Ip("10.0.0.5"));
  EXPECT_NE(Sb->PrimaryInterface->ArpChild, nullptr);
  EXPECT_EQ(Sb->ServiceState, static_cast<UINTN>(IP4_SB_CONFIGURED));
  // The subnet's route and the default route through the gateway.
  IP4_RT_CACHE_ENTRY *Far = Ip4RtLookup(Sb->PrimaryRouteTable, Ip("8.8.8.8"), Ip("10.0.0.5"));
  ASSERT_NE(Far, nullptr);
  EXPECT_EQ(Far->NextHop, Ip("10.0.0.1"));
  // The lookup hands out a reference to a cache entry, which is given back here once the next hop
  // has been read.
  Ip4RtCacheEntryRelease(Far);
  EXPECT_EQ(Sb->PrimaryRouteTable->EntryCount, 2u);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress), std::make_pair(EFI_SUCCESS, Manual));
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeGateway), std::make_pair(EFI_SUCCESS, Gateways));
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer), std::make_pair(EFI_SUCCESS, Dns));
  EXPECT_EQ(SavedA(), V);
  // No acquisition under the static policy.
  EXPECT_EQ(Service().State()->DhcpServiceWatch, nullptr);
  EXPECT_EQ(Service().State()->Dhcp4Child, nullptr);
}

// The live policy and the stored one part ways here: SetData reports success and the static policy
// is in force, while the variable keeps the bytes it had before the call.
TEST_F(Config2Test, AFailedWriteDoesNotChangeTheResultOfSetData) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  Model().Variables().FailNextNonVolatileWrites(1);
  EXPECT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Service().State()->CurrentPolicy, Ip4Config2PolicyStatic);
  EXPECT_EQ(SavedA(), kDefaultVariable);
}

// Backs the model's variables with a file, so that they outlast Restart. The path is set in the
// constructor, ahead of any use of the model in the test body.
class Config2FileTest : public Config2Test {
 protected:
  Config2FileTest() {
    const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and the process id keep tests running in parallel from sharing a file.
    Config.VariableFile = ::testing::TempDir() + "config2_" + Info->name() + "." +
                          std::to_string(::getpid()) + ".vars";
    // Process ids are reused, so a file left by an earlier run could otherwise be loaded as this
    // test's starting state.
    std::remove(Config.VariableFile.c_str());
  }
  ~Config2FileTest() override { std::remove(Config.VariableFile.c_str()); }
};

TEST_F(Config2FileTest, TheConfigurationSurvivesARestartOfTheModel) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  const std::vector<UINT8> Manual = ManualList({{"172.16.4.2", "255.255.0.0"}});
  const std::vector<UINT8> Dns = AddressList({"172.16.0.53"});
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeManualAddress, Manual), EFI_SUCCESS);
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeDnsServer, Dns), EFI_SUCCESS);
  std::vector<UINT8> Saved = *SavedA();

  Restart();
  EXPECT_EQ(Stack->Model.Variables().LoadStatus(), EFI_SUCCESS);
  // Compared before Start, so the bytes must come from the file and not from a write by the newly
  // started service.
  EXPECT_EQ(SavedA(), Saved);
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  EXPECT_EQ(Service().State()->CurrentPolicy, Ip4Config2PolicyStatic);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress), std::make_pair(EFI_SUCCESS, Manual));
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer), std::make_pair(EFI_SUCCESS, Dns));
  EXPECT_EQ(Service().Sb->PrimaryInterface->StationAddress, Ip("172.16.4.2"));

  // Back to DHCP, and after another restart the defaults come back from the file.
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  Restart();
  EXPECT_EQ(SavedA(), kDefaultVariable);
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  EXPECT_EQ(Service().State()->CurrentPolicy, Ip4Config2PolicyDhcp);
}

// Manual addresses come in 8-byte entries, so 65,528 bytes is the largest variable this setup can
// reach: one more entry makes 65,536, one over the 65,535 limit.
TEST_F(Config2FileTest, ASettingThatWouldOutgrowSixteenBitOffsetsIsRefusedAndChangesNothing) {
  // Header, two records and the policy take 32 bytes: 65,496 bytes of manual addresses fit
  // exactly (65,528 in all), 65,504 would not.
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  // The store's own limits are lifted well above 64 KiB, so that a refusal comes from the driver's
  // size rule and not from a full store.
  Model().Variables().SetCapacity(1 << 20, 1 << 17);
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  const std::vector<UINT8> First = ManualList({{"10.0.0.5", "255.255.255.0"}});
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeManualAddress, First), EFI_SUCCESS);
  std::vector<UINT8> Before = *SavedA();
  std::vector<UINT8> Fits = First;
  // Keeps the valid first entry and fills the rest with bytes of 7, giving 65,496 / 8 = 8,187
  // entries.
  Fits.resize(65496, 7);
  std::vector<UINT8> Largest;
  {
    // Lives in its own block and is unregistered before the block ends, so the driver does not
    // keep an event whose owner is gone.
    Watcher Manual;
    ASSERT_EQ(Service().Config2()->RegisterDataNotify(
                  Service().Config2(), Ip4Config2DataTypeManualAddress, Manual.Event),
              EFI_SUCCESS);
    std::vector<UINT8> TooMany = First;
    TooMany.resize(65504, 7);
    EXPECT_EQ(Service().Set(Ip4Config2DataTypeManualAddress, TooMany), EFI_OUT_OF_RESOURCES);
    // A refused setting must not signal the watcher, and the variable and the item must both still
    // hold the first address.
    EXPECT_EQ(Manual.Count, 0);
    EXPECT_EQ(SavedA(), Before);
    EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress), std::make_pair(EFI_SUCCESS, First));

    EXPECT_EQ(Service().Set(Ip4Config2DataTypeManualAddress, Fits), EFI_SUCCESS);
    EXPECT_EQ(Manual.Count, 1);
    Largest = *SavedA();
    ASSERT_EQ(Largest.size(), 65528u);
    // The manual address was set after the policy, so its record is expected last.
    EXPECT_EQ(ParseVariable(Largest).back().Data, Fits);
    Service().Config2()->UnregisterDataNotify(Service().Config2(), Ip4Config2DataTypeManualAddress,
                                              Manual.Event);
  }
  // With the variable that full, one gateway or DNS server more does not fit either.
  EXPECT_EQ(Service().Set(Ip4Config2DataTypeGateway, AddressList({"10.0.0.1"})),
            EFI_OUT_OF_RESOURCES);
  // A further record costs 12 bytes of table and 4 of data, and 65,528 + 16 = 65,544 is over the
  // limit. The refused item must stay absent, not be kept in memory without being saved.
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeGateway).first, EFI_NOT_FOUND);
  EXPECT_EQ(Service().Set(Ip4Config2DataTypeDnsServer, AddressList({"10.0.0.53"})),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer).first, EFI_NOT_FOUND);
  EXPECT_EQ(SavedA(), Largest);

  // The largest variable loads again after a restart.
  Restart();
  // The limits set on the model before the restart are set again on the new one.
  Stack->Model.Variables().SetCapacity(1 << 20, 1 << 17);
  EXPECT_EQ(SavedA(), Largest);
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  // Being just under the size limit must not count as damage: all 8,187 entries come back
  // unchanged.
  EXPECT_EQ(Service().State()->Drops.VariableDamaged, 0u);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress), std::make_pair(EFI_SUCCESS, Fits));
}

}  // namespace
}  // namespace config2_test
