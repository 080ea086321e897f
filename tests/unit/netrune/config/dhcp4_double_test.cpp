// The DHCP4 double's own behaviour, which other tests rely on: the state rules of Configure,
// Start, Release and Stop, a waiting Start with the callback's events in exchange order, a
// configuration copied rather than kept by reference, and Parse over real replies (the option
// list protocol, options continued in the file field, malformed options refused).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/wire/dhcp.h"
#include "config2_fixture.h"

namespace config2_test {
namespace {

// Drives the DHCP4 double through its protocol interface, on a simulated card where it is
// installed before any child exists. NewChild creates a child through the service binding and
// keeps its handle, and TearDown destroys these before the base fixture takes the stack down. Each
// test then configures a child, runs or parses an exchange, and checks the result through status
// codes, GetModeData and the callback's log. The order of Configure, Start, Release and Stop
// matters throughout, since each call is accepted only in certain states.
class Dhcp4DoubleTest : public Config2Test {
 protected:
  // The base goes first because Nic() reads the Stack it provides. The lease is scripted here so
  // that a plain Start succeeds; a test wanting another outcome replaces it.
  void SetUp() override {
    Config2Test::SetUp();
    Dhcp().SetLease(LeaseOf("10.5.0.9", "255.255.255.0", "10.5.0.1", "10.5.0.53"));
    ASSERT_EQ(Dhcp().InstallOn(Nic()), EFI_SUCCESS);
  }
  // Children go while the card and the double are still there. EXPECT lets the loop continue after
  // a failed destroy, so the base teardown still runs.
  void TearDown() override {
    for (EFI_HANDLE Child : Children) {
      EXPECT_EQ(NetServiceChildDestroy(Nic(), Agent(), &kEfiDhcp4ServiceBindingProtocolGuid, Child),
                EFI_SUCCESS);
    }
    Config2Test::TearDown();
  }
  EFI_HANDLE Nic() { return Stack->World->NicA->Handle(); }
  EFI_HANDLE Agent() { return Stack->World->Agent; }
  // The returned interface belongs to the child handle: tests use it but never free it, and it is
  // gone after TearDown.
  EFI_DHCP4_PROTOCOL *NewChild() {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(NetServiceChildCreate(Nic(), Agent(), &kEfiDhcp4ServiceBindingProtocolGuid, &Child),
              EFI_SUCCESS);
    Children.push_back(Child);
    EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Child, &kEfiDhcp4ProtocolGuid, (VOID **)&Dhcp4), EFI_SUCCESS);
    return Dhcp4;
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void.
  static EFI_DHCP4_STATE StateOf(EFI_DHCP4_PROTOCOL *Dhcp4) {
    EFI_DHCP4_MODE_DATA Mode;
    EXPECT_EQ(Dhcp4->GetModeData(Dhcp4, &Mode), EFI_SUCCESS);
    return Mode.State;
  }

  std::vector<EFI_HANDLE> Children;
};

TEST_F(Dhcp4DoubleTest, StateRulesOfConfigureStartReleaseAndStop) {
  EFI_DHCP4_PROTOCOL *First = NewChild();
  EFI_DHCP4_PROTOCOL *Second = NewChild();
  EXPECT_EQ(StateOf(First), Dhcp4Stopped);
  EXPECT_EQ(First->Start(First, nullptr), EFI_NOT_STARTED);

  EFI_DHCP4_CONFIG_DATA Config{};
  Config.DiscoverTryCount = 2;  // without timeouts
  EXPECT_EQ(First->Configure(First, &Config), EFI_INVALID_PARAMETER);
  // Cleared before each case so that a refusal can come only from the one field set next.
  Config = {};
  Config.OptionCount = 1;  // without a list
  EXPECT_EQ(First->Configure(First, &Config), EFI_INVALID_PARAMETER);
  Config = {};
  // A multicast address, which cannot be a client's own.
  Config.ClientAddress = Net("224.0.0.1");
  EXPECT_EQ(First->Configure(First, &Config), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StateOf(First), Dhcp4Stopped);

  // An all-zero configuration is valid: no retries, no options, and no address to keep, hence
  // Init.
  Config = {};
  ASSERT_EQ(First->Configure(First, &Config), EFI_SUCCESS);
  EXPECT_EQ(StateOf(First), Dhcp4Init);
  EXPECT_EQ(Second->Configure(Second, &Config), EFI_ACCESS_DENIED);  // one configured child
  EXPECT_EQ(First->Release(First), EFI_ACCESS_DENIED);               // nothing to release yet

  ASSERT_EQ(First->Start(First, nullptr), EFI_SUCCESS);
  EXPECT_EQ(StateOf(First), Dhcp4Bound);
  EXPECT_EQ(First->Start(First, nullptr), EFI_ALREADY_STARTED);
  // Release gives up the lease but not the configuration, so the child falls back to Init rather
  // than Stopped.
  EXPECT_EQ(First->Release(First), EFI_SUCCESS);
  EXPECT_EQ(StateOf(First), Dhcp4Init);

  // Stop also frees the card's single configured place, which is why the Configure of Second that
  // was denied above now succeeds with the same data.
  ASSERT_EQ(First->Stop(First), EFI_SUCCESS);
  EXPECT_EQ(StateOf(First), Dhcp4Stopped);
  EXPECT_EQ(Second->Configure(Second, &Config), EFI_SUCCESS);
  // A client address to keep starts in INIT-REBOOT.
  ASSERT_EQ(Second->Configure(Second, nullptr), EFI_SUCCESS);
  // The address is the only difference from the configuration that led to Init.
  Config.ClientAddress = Net("10.5.0.9");
  ASSERT_EQ(Second->Configure(Second, &Config), EFI_SUCCESS);
  EXPECT_EQ(StateOf(Second), Dhcp4InitReboot);
}

struct CallbackLog {
  std::vector<EFI_DHCP4_EVENT> Events;
  // Zero matches no DHCP4 event, so by default nothing is aborted.
  EFI_DHCP4_EVENT AbortAt = static_cast<EFI_DHCP4_EVENT>(0);
  static EFI_STATUS EFIAPI Callback(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE,
                                    EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *,
                                    EFI_DHCP4_PACKET **) {
    CallbackLog *Log = static_cast<CallbackLog *>(Context);
    // Logged before the decision, so a refused event is still the last entry.
    Log->Events.push_back(Event);
    return Event == Log->AbortAt ? EFI_ABORTED : EFI_SUCCESS;
  }
};

TEST_F(Dhcp4DoubleTest, AWaitingStartTellsTheCallbackEveryStepAndEndsAsScripted) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  CallbackLog Log;
  EFI_DHCP4_CONFIG_DATA Config{};
  Config.Dhcp4Callback = CallbackLog::Callback;
  // The child keeps this address across exchanges, so Log must outlive every Start below.
  Config.CallbackContext = &Log;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, &Config), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log.Events,
            (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SelectOffer,
                                          Dhcp4SendRequest, Dhcp4RcvdAck, Dhcp4BoundCompleted}));
  EFI_DHCP4_MODE_DATA Mode;
  ASSERT_EQ(Dhcp4->GetModeData(Dhcp4, &Mode), EFI_SUCCESS);
  EXPECT_EQ(IpText(Mode.ClientAddress), "10.5.0.9");
  EXPECT_EQ(IpText(Mode.RouterAddress), "10.5.0.1");
  ASSERT_NE(Mode.ReplyPacket, nullptr);

  // The callback refusing the offer aborts the exchange.
  ASSERT_EQ(Dhcp4->Release(Dhcp4), EFI_SUCCESS);
  // Release left the child configured with the same callback, so changing Log is enough to script
  // the next exchange.
  Log.Events.clear();
  Log.AbortAt = Dhcp4RcvdOffer;
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_ABORTED);
  EXPECT_EQ(Log.Events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendDiscover, Dhcp4RcvdOffer}));
  EXPECT_EQ(StateOf(Dhcp4), Dhcp4Init);

  // No server: the scripted failure, after the configured time on the model's clock.
  Log.AbortAt = static_cast<EFI_DHCP4_EVENT>(0);
  Dhcp().SetLease(std::nullopt);
  Dhcp().SetDelayMs(2500);
  UINT64 Before = Model().NowNs();
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_TIMEOUT);
  // 2500 ms is 2,500,000,000 ns. Only a lower bound is checked, and it is simulated time.
  EXPECT_GE(Model().NowNs() - Before, 2500ull * 1000000);
  EXPECT_EQ(StateOf(Dhcp4), Dhcp4Init);
}

TEST_F(Dhcp4DoubleTest, TheConfigurationIsCopied) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  // Laid out as code 55, length 2, then the data bytes 1 and 3.
  std::vector<UINT8> Option = {55, 2, 1, 3};
  std::vector<UINT32> Timeouts = {1, 2, 4};
  EFI_DHCP4_PACKET_OPTION *List[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Option.data())};
  EFI_DHCP4_CONFIG_DATA Config{};
  Config.DiscoverTryCount = 3;
  Config.DiscoverTimeout = Timeouts.data();
  Config.OptionCount = 1;
  Config.OptionList = List;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, &Config), EFI_SUCCESS);
  // Assigning the same size overwrites the buffers in place, so a pointer kept by the double would
  // now read 0xEE or 0.
  Option.assign(Option.size(), 0xEE);
  Timeouts.assign(Timeouts.size(), 0);

  EFI_DHCP4_MODE_DATA Mode;
  ASSERT_EQ(Dhcp4->GetModeData(Dhcp4, &Mode), EFI_SUCCESS);
  ASSERT_EQ(Mode.ConfigData.DiscoverTryCount, 3u);
  EXPECT_EQ(
      std::vector<UINT32>(Mode.ConfigData.DiscoverTimeout, Mode.ConfigData.DiscoverTimeout + 3),
      (std::vector<UINT32>{1, 2, 4}));
  ASSERT_EQ(Mode.ConfigData.OptionCount, 1u);
  // Four bytes are the code, the length and the two data bytes.
  const UINT8 *Copy = reinterpret_cast<const UINT8 *>(Mode.ConfigData.OptionList[0]);
  EXPECT_EQ(std::vector<UINT8>(Copy, Copy + 4), (std::vector<UINT8>{55, 2, 1, 3}));
  // Handing back what GetModeData reported is a valid configuration.
  EXPECT_EQ(Dhcp4->Configure(Dhcp4, &Mode.ConfigData), EFI_SUCCESS);
}

TEST_F(Dhcp4DoubleTest, ParseListsTheOptionsOfARealReply) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Lease Lease = LeaseOf("10.5.0.9", "255.255.255.0", "10.5.0.1", "10.5.0.53");
  Lease.BootFileName = "Image";
  EFI_MAC_ADDRESS Mac{};
  std::vector<UINT8> Reply = Dhcp4Double::BuildReply(Lease, DHCP_MESSAGE_ACK, 7, Mac);
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Reply.data());
  // The packet starts with two 32-bit fields, Size and Length, so message offsets are counted from
  // byte 8.
  EXPECT_EQ(WireRead32(Reply.data() + 8 + DHCP_MAGIC_OFFSET), DHCP_MAGIC_COOKIE);
  EXPECT_EQ(
      std::strcmp(reinterpret_cast<const char *>(Reply.data() + 8 + DHCP_FILE_OFFSET), "Image"), 0);

  UINT32 Count = 0;
  ASSERT_EQ(Dhcp4->Parse(Dhcp4, Packet, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Count, 6u);  // type, server, lease time, mask, router, DNS
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options(Count);
  // A separate count keeps Count at 6 for the full call. Too little room still reports the total
  // needed.
  UINT32 Room = 2;
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, Packet, &Room, Options.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Room, 6u);
  ASSERT_EQ(Dhcp4->Parse(Dhcp4, Packet, &Count, Options.data()), EFI_SUCCESS);
  std::vector<UINT8> Codes;
  for (EFI_DHCP4_PACKET_OPTION *O : Options) {
    Codes.push_back(O->OpCode);
    // The entries point into the reply itself, so Reply must stay alive and unmoved while Options
    // is used.
    EXPECT_GE(reinterpret_cast<UINT8 *>(O), Reply.data());
    EXPECT_LT(reinterpret_cast<UINT8 *>(O), Reply.data() + Reply.size());
  }
  // Message order, not sorted by code.
  EXPECT_EQ(Codes, (std::vector<UINT8>{53, 54, 51, 1, 3, 6}));
  EXPECT_EQ(Options[0]->Data[0], DHCP_MESSAGE_ACK);

  // An overload option continues the list in the file field.
  Lease.BootFileName.clear();
  // The boot file name is emptied because the file field now has to carry options.
  Lease.ExtraOptions = {{DHCP_OPTION_OVERLOAD, {DHCP_OVERLOAD_FILE}}};
  std::vector<UINT8> Overloaded = Dhcp4Double::BuildReply(Lease, DHCP_MESSAGE_ACK, 7, Mac);
  const UINT8 InFile[] = {DHCP_OPTION_HOST_NAME, 2, 'h', 'i', DHCP_OPTION_END};
  std::memcpy(Overloaded.data() + 8 + DHCP_FILE_OFFSET, InFile, sizeof(InFile));
  Count = 0;
  auto *OverloadedPacket = reinterpret_cast<EFI_DHCP4_PACKET *>(Overloaded.data());
  ASSERT_EQ(Dhcp4->Parse(Dhcp4, OverloadedPacket, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  Options.assign(Count, nullptr);
  ASSERT_EQ(Dhcp4->Parse(Dhcp4, OverloadedPacket, &Count, Options.data()), EFI_SUCCESS);
  // Options from the file field come after those of the main list.
  EXPECT_EQ(Options.back()->OpCode, DHCP_OPTION_HOST_NAME);

  // An option running past the message, and a wrong cookie, are refused.
  std::vector<UINT8> Cut = Reply;
  auto *CutPacket = reinterpret_cast<EFI_DHCP4_PACKET *>(Cut.data());
  // Only Length shrinks; the bytes stay in the buffer. The DNS option still claims four address
  // bytes, which no longer fit within the message.
  CutPacket->Length -= 4;  // into the DNS option; the end option is gone too
  // With no room given, an accepted message would answer EFI_BUFFER_TOO_SMALL, so the status tells
  // a refusal apart from a sizing call.
  Count = 0;
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, CutPacket, &Count, nullptr), EFI_INVALID_PARAMETER);
  std::vector<UINT8> Cookie = Reply;
  // One flipped bit leaves the rest of the reply valid, so the cookie alone causes the refusal.
  Cookie[8 + DHCP_MAGIC_OFFSET] ^= 1;
  EXPECT_EQ(
      Dhcp4->Parse(Dhcp4, reinterpret_cast<EFI_DHCP4_PACKET *>(Cookie.data()), &Count, nullptr),
      EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace config2_test
