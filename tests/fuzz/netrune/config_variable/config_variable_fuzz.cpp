// Fuzzes the saved configuration variable: each input is loaded as card A's variable when an
// IPv4 service's Config2 state is set up over the real MNP, ARP and DPC drivers. The first byte
// chooses whether the checksum is made right first (so that the layout checks are reached) and
// the rest is the variable. Afterwards the variable is the input (loaded) or the defaults
// (deleted and rewritten), the items hold only what they can hold, the service takes a static
// address, what it saves loads again without damage, and nothing stays allocated.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "netrune/config/config2_internal.h"
#include "platform/core/memory.h"
#include "platform/core/variables.h"
#include "tests/fuzz/platform/fuzz_station.h"
#include "tests/unit/netrune/config/config2_fixture.h"

namespace {

using config2_test::AddressList;
using config2_test::ManualList;
using config2_test::TestService;
using fuzz_station::Check;

constexpr UINT8 kFixChecksum = 0x01;

struct Station {
  FirmwareModel Model;
  std::unique_ptr<config2_test::LinkWorld> World;
  Station() {
    World = std::make_unique<config2_test::LinkWorld>(Model);
    Check(World->Ok(), "the drivers start");
    Model.Variables().SetCapacity(1 << 20, 1 << 17);
  }
};

Station &TheStation() {
  static Station *S = new Station;
  return *S;
}

const UINTN kUnit[Ip4Config2DataTypeMaximum] = {128, 4, 8, 4, 4};

void CheckItems(IP4_CONFIG2_STATE *State) {
  Check(State->CurrentPolicy < Ip4Config2PolicyMax, "a known policy");
  for (UINTN Type = Ip4Config2DataTypePolicy; Type < Ip4Config2DataTypeMaximum; Type++) {
    const IP4_CONFIG2_ITEM &Item = State->DataItem[Type];
    if (Item.Status == EFI_SUCCESS) {
      Check(Item.Data != nullptr && Item.DataSize != 0 && Item.DataSize % kUnit[Type] == 0,
            "an item with data holds whole elements");
    } else {
      Check(Item.Data == nullptr, "an item without data holds none");
    }
  }
  Check(std::u16string(State->IfInfo.Name) == u"eth0", "the name stays");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Station &S = TheStation();
  config2_test::LinkWorld &World = *S.World;
  VariableStore &Store = S.Model.Variables();
  const std::u16string Name = config2_test::kVariableA;
  NetPacketReleaseCache();
  size_t PoolBefore = S.Model.Memory().OutstandingPoolAllocations();
  size_t PagesBefore = S.Model.Memory().OutstandingPageAllocations();

  std::vector<UINT8> Variable;
  if (Size > 1) {
    Variable.assign(Data + 1, Data + Size);
    if ((Data[0] & kFixChecksum) != 0 && Variable.size() >= 2) {
      config2_test::FixChecksum(Variable);
    }
    Check(Store.Write(Name, kEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES,
                      Variable) == EFI_SUCCESS,
          "the store takes the input");
  }
  const std::vector<UINT8> Defaults = config2_test::MakeVariable(
      {{Ip4Config2DataTypePolicy, config2_test::PolicyBytes(Ip4Config2PolicyDhcp)}});
  {
    TestService Service(World, *World.NicA);
    Check(Service.Start() == EFI_SUCCESS, "the state is set up");
    std::optional<std::vector<UINT8>> Saved = Store.Read(Name, kEfiIp4Config2ProtocolGuid);
    Check(Saved.has_value(), "a variable is left");
    IP4_CONFIG2_STATE *State = Service.State();
    if (*Saved != Variable || Variable.empty()) {
      Check(*Saved == Defaults, "a variable not taken is replaced by the defaults");
      Check(Variable.empty() || State->Drops.VariableDamaged == 1, "the damage is counted");
    } else {
      Check(State->Drops.VariableDamaged == 0, "a variable taken is not counted as damaged");
    }
    CheckItems(State);

    // Still usable: a static address goes in and is saved.
    Check(Service.SetPolicy(Ip4Config2PolicyStatic) == EFI_SUCCESS, "static policy");
    std::vector<UINT8> Manual = ManualList({{"10.0.0.2", "255.255.255.0"}});
    EFI_STATUS Status = Service.Set(Ip4Config2DataTypeManualAddress, Manual);
    Check(Status == EFI_SUCCESS || Status == EFI_ACCESS_DENIED, "manual address");
    if (Status == EFI_SUCCESS) {
      Check(Service.Get(Ip4Config2DataTypeManualAddress) == std::make_pair(EFI_SUCCESS, Manual),
            "manual address read back");
      Check(Service.Sb->ServiceState == IP4_SB_CONFIGURED, "configured");
    }
    Check(Service.Set(Ip4Config2DataTypeDnsServer, AddressList({"10.0.0.53"})) == EFI_SUCCESS ||
              State->DataItem[Ip4Config2DataTypeDnsServer].DataSize > 60000,
          "DNS servers");
    CheckItems(State);
  }
  {
    // What was saved loads again without damage.
    TestService Again(World, *World.NicA);
    Check(Again.Start() == EFI_SUCCESS, "set up again");
    Check(Again.State()->Drops.VariableDamaged == 0, "a saved variable is sound");
    Check(Again.State()->CurrentPolicy == Ip4Config2PolicyStatic, "the policy saved");
    CheckItems(Again.State());
  }
  Store.Write(Name, kEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, {});
  S.Model.RunEvents();
  NetPacketReleaseCache();  // records kept for reuse are not leaks
  Check(S.Model.Memory().OutstandingPoolAllocations() == PoolBefore &&
            S.Model.Memory().OutstandingPageAllocations() == PagesBefore,
        "nothing stays allocated");
  return 0;
}
