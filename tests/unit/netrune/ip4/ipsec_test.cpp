// The IPsec hook in both directions with the IPsec2 double: bypass, transport mode (new
// payload, same header), tunnel mode (an inner datagram), failure, the disabled flag, and on the
// way out the application's transmit wrap and the driver's own datagrams, with every buffer
// the double handed out recycled once its datagram is gone.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/lib/pool.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/transmit.h"
#include "netrune/ip4/transmit_wrap.h"
#include "service_fixture.h"
#include "tests/support/ipsec_double.h"

namespace ip4_service_test {
namespace {

// Context must point to an int that outlives the event; the test that uses it passes a local and
// closes the event before returning.
VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) {
  ++*static_cast<int *>(Context);
}

// Puts the IPsec double under the service fixture. IpSecPresent and gIp4IpSec are globals shared
// with the module code, so they are put back after each test; a later test could otherwise follow
// a pointer to a destroyed double.
class IpSecTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it is checked here
    // before anything is built on the service.
    ASSERT_FALSE(HasFatalFailure());
    IpSec = std::make_unique<IpSecDouble>(gBS);
    ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
    IpSecPresent = TRUE;
  }
  void TearDown() override {
    // Receivers and the service go first because they can still hold buffers of the double. Only
    // then does the outstanding count mean anything, and the double itself goes before the base
    // fixture whose gBS it was built on.
    Receivers.clear();
    Service.reset();
    EXPECT_EQ(IpSec->OutstandingBuffers(), 0u) << "every IPsec buffer recycled";
    IpSec.reset();
    IpSecPresent = FALSE;
    gIp4IpSec = nullptr;
    ServiceTest::TearDown();
  }
  std::unique_ptr<IpSecDouble> IpSec;
};

TEST_F(IpSecTest, InboundBypassDeliversUnchangedAndMakesRoomForHeaders) {
  Receiver &App = AddReceiver(DefaultConfig());
  Datagram D;
  D.Payload = Pattern(50, 1);
  Service->Receive(D);
  ASSERT_EQ(App.Got.size(), 1u);
  EXPECT_EQ(App.Got[0].Data, D.Payload);
  ASSERT_EQ(IpSec->Calls().size(), 1u);
  EXPECT_EQ(IpSec->Calls()[0].Direction, EfiIPsecInBound);
  EXPECT_EQ(IpSec->Calls()[0].Payload, D.Payload);
  EXPECT_EQ(WireRead32(&IpSec->Calls()[0].Header[IPV4_SOURCE_OFFSET]), D.Source)
      << "the header goes to IPsec in network order";
  // While the service is enabled 1480 - 54 = 1426 bytes remain for payload.
  EXPECT_EQ(IpSb()->MaxPayloadSize, 1480u - 54u);

  // The full size is expected only after the next datagram has come in, so Receive runs between
  // the switch and the check. The call count stays at the one from the first datagram.
  IpSec->SetDisabled(true);
  Service->Receive(D);
  EXPECT_EQ(IpSb()->MaxPayloadSize, 1480u);
  EXPECT_EQ(IpSec->Calls().size(), 1u) << "a disabled service is not asked";
}

TEST_F(IpSecTest, InboundTransportModeDeliversTheNewPayloadUnderTheSameHeader) {
  Receiver &App = AddReceiver(DefaultConfig());
  std::vector<UINT8> Clear = Pattern(33, 9);
  IpSec->SetTransform([&](IpSecCall &Call) {
    Call.NewPayload = Clear;
    return EFI_SUCCESS;
  });
  Datagram D;
  // Four option bytes give a header of 20 + 4 = 24 bytes, the size expected below in front of the
  // new payload. The payload lengths differ too, 80 on the wire and 33 after the transform, so the
  // check on the data can't pass by accident.
  D.Options = {IPV4_OPTION_ROUTER_ALERT, 4, 0, 0};
  D.Payload = Pattern(80, 2);
  Service->Receive(D);
  ASSERT_EQ(App.Got.size(), 1u);
  EXPECT_EQ(App.Got[0].Data, Clear);
  ASSERT_EQ(App.Got[0].Header.size(), 24u);
  EXPECT_EQ(WireRead32(&App.Got[0].Header[IPV4_SOURCE_OFFSET]), D.Source);
  EXPECT_EQ(App.Got[0].Options, D.Options);
  EXPECT_EQ(IpSec->OutstandingBuffers(), 1u) << "held while the application has it";
  // The delivered data lies in the double's buffer, so the count may fall to zero only when the
  // application gives the datagram back.
  App.Recycle(0);
  EXPECT_EQ(IpSec->OutstandingBuffers(), 0u);
}

TEST_F(IpSecTest, InboundTunnelModeDeliversTheInnerDatagram) {
  Receiver &App = AddReceiver(DefaultConfig());
  Datagram Inner;
  Inner.Source = Ip("10.0.0.3");
  Inner.Identification = 0x4321;
  Inner.Payload = Pattern(40, 6);
  IpSec->SetTransform([&](IpSecCall &Call) {
    // With a zeroed header the new payload is a whole datagram: Inner.Bytes() brings its own IPv4
    // header, and the header the application sees must come from there.
    Call.ZeroHeader = true;
    Call.NewPayload = Inner.Bytes();
    return EFI_SUCCESS;
  });
  Datagram Outer;
  Outer.Protocol = 50;
  Outer.Payload = Pattern(90, 4);
  Service->Receive(Outer);
  ASSERT_EQ(App.Got.size(), 1u);
  EXPECT_EQ(App.Got[0].Data, Inner.Payload);
  // The size is asserted first because the reads below index into the header bytes.
  ASSERT_GE(App.Got[0].Header.size(), IPV4_MIN_HEADER_SIZE);
  EXPECT_EQ(WireRead32(&App.Got[0].Header[IPV4_SOURCE_OFFSET]), Inner.Source);
  EXPECT_EQ(WireRead16(&App.Got[0].Header[IPV4_IDENTIFICATION_OFFSET]), 0x4321);
}

TEST_F(IpSecTest, InboundRefusalDropsTheFrameAndReceivingGoesOn) {
  Receiver &App = AddReceiver(DefaultConfig());
  IpSec->SetTransform([](IpSecCall &) { return EFI_ACCESS_DENIED; });
  Datagram D;
  D.Payload = Pattern(20, 1);
  Service->Receive(D);
  EXPECT_TRUE(App.Got.empty());
  EXPECT_EQ(Service->Drops(Ip4DropIpSec), 1u);
  // A drop must still leave a receive request pending, or the second Receive would have nothing to
  // complete.
  EXPECT_NE(Service->Primary->PendingReceive, nullptr);
  IpSec->PassThrough();
  Service->Receive(D);
  EXPECT_EQ(App.Got.size(), 1u);
}

// The way out: an application's datagram with its transmit wrap, as Transmit hands it over.
TEST_F(IpSecTest, OutboundTransportReplacesTheWrapsPacketAndRecyclesOnRelease) {
  // Sealed is 70 bytes and the application's payload 60, so the lengths alone show which of the
  // two reached the wire.
  std::vector<UINT8> Sealed = Pattern(70, 3);
  IpSec->SetTransform([&](IpSecCall &Call) {
    Call.NewPayload = Sealed;
    return EFI_SUCCESS;
  });
  IP4_PROTOCOL_INSTANCE *Instance = Service->AddInstance(DefaultConfig());
  ASSERT_NE(Instance, nullptr);
  int Signals = 0;
  EFI_IP4_COMPLETION_TOKEN Token{};
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Signals, &Token.Event),
            EFI_SUCCESS);
  std::vector<UINT8> Payload = Pattern(60, 1);
  auto *Wrap = static_cast<IP4_TRANSMIT_WRAP *>(AllocateZeroPool(sizeof(IP4_TRANSMIT_WRAP)));
  ASSERT_NE(Wrap, nullptr);
  Wrap->Instance = Instance;
  Wrap->AppToken = &Token;
  NET_PACKET_FRAGMENT Fragment = {60, Payload.data()};
  // The release function gets the wrap as its argument, so the wrap goes away with its packet and
  // the test never frees it directly.
  Wrap->Packet = NetPacketFromFragments(&Fragment, 1, IP4_TRANSMIT_HEAD_SPACE, 0,
                                        Ip4TransmitWrapRelease, Wrap);
  ASSERT_NE(Wrap->Packet, nullptr);
  // The token's address is the key and the wrap the value, which is how completion can find and
  // remove the entry; the map must be empty again afterwards.
  ASSERT_EQ(NetItemMapAdd(&Instance->TransmitTokens, &Token, Wrap), EFI_SUCCESS);
  Wrap->Submitted = TRUE;
  EFI_IP4_HEADER Header{};
  Header.TimeToLive = 64;
  Header.Protocol = 253;
  Ip4HeaderSetSource(&Header, Ip("10.0.0.1"));
  // A broadcast needs no ARP resolution, so the frame can leave without a peer that answers.
  Ip4HeaderSetDestination(&Header, Ip("255.255.255.255"));
  {
    // The send runs at TPL_CALLBACK. The guard ends with this block, since the token's event
    // notifies at the same level and could not run while it is held.
    TplGuard Guard(TPL_CALLBACK);
    ASSERT_EQ(Ip4SendDatagram(IpSb(), Instance, Wrap->Packet, &Header, nullptr, 0, 0,
                              Ip4InstancePacketSent, Wrap),
              EFI_SUCCESS);
  }
  Model.AdvanceTimeMs(20);
  NetDispatchDeferred();
  EXPECT_EQ(Signals, 1) << "the token completes once";
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  EXPECT_TRUE(NetItemMapIsEmpty(&Instance->TransmitTokens));
  EXPECT_EQ(IpSec->OutstandingBuffers(), 0u);
  ASSERT_EQ(IpSec->Calls().size(), 1u);
  EXPECT_EQ(IpSec->Calls()[0].Direction, EfiIPsecOutBound);
  EXPECT_EQ(IpSec->Calls()[0].Payload, Payload);
  bool Seen = false;
  for (const HubFrame &F : Service->World->Hub->Carried()) {
    // Other traffic may share the hub, so only IPv4 frames are compared.
    if (FrameEtherType(F.Bytes) == ETHERNET_TYPE_IPV4) {
      // This pointer hides the Ip() address helper inside the block. With a 20-byte header the
      // payload starts at Ip + 20 and the total length must read 20 + 70 = 90.
      const UINT8 *Ip = F.Bytes.data() + ETHERNET_HEADER_SIZE;
      std::vector<UINT8> Carried(Ip + 20, Ip + 20 + Sealed.size());
      EXPECT_EQ(Carried, Sealed);
      EXPECT_EQ(WireRead16(Ip + IPV4_TOTAL_LENGTH_OFFSET), 20 + Sealed.size());
      Seen = true;
    }
  }
  // Without this flag the loop would pass when no IPv4 frame was carried at all.
  EXPECT_TRUE(Seen);
  gBS->CloseEvent(Token.Event);
}

TEST_F(IpSecTest, OutboundDatagramOfTheDriverLivesOnInsideTheNewOne) {
  std::vector<UINT8> Sealed = Pattern(30, 5);
  IpSec->SetTransform([&](IpSecCall &Call) {
    Call.NewPayload = Sealed;
    return EFI_SUCCESS;
  });
  std::vector<UINT8> Payload = Pattern(20, 1);
  NET_PACKET_FRAGMENT Fragment = {20, Payload.data()};
  NET_PACKET *Packet = NetPacketFromFragments(&Fragment, 1, IP4_TRANSMIT_HEAD_SPACE, 0,
                                              ip4_link_test::NoRelease, nullptr);
  ASSERT_NE(Packet, nullptr);
  EFI_IP4_HEADER Header{};
  Header.Protocol = 253;
  Ip4HeaderSetDestination(&Header, Ip("255.255.255.255"));
  {
    TplGuard Guard(TPL_CALLBACK);
    // A successful send takes the packet over: the test doesn't free it and reuses the variable
    // for the second half.
    ASSERT_EQ(Ip4SendDatagram(IpSb(), nullptr, Packet, &Header, nullptr, 0, 0, Ip4SystemPacketSent,
                              nullptr),
              EFI_SUCCESS);
  }
  Model.AdvanceTimeMs(20);
  NetDispatchDeferred();
  EXPECT_EQ(IpSec->OutstandingBuffers(), 0u) << "sent, freed, recycled";

  // A failure after the replacement gives the caller its own packet back.
  Packet = NetPacketFromFragments(&Fragment, 1, IP4_TRANSMIT_HEAD_SPACE, 0,
                                  ip4_link_test::NoRelease, nullptr);
  ASSERT_NE(Packet, nullptr);
  Ip4HeaderSetDestination(&Header, Ip("192.168.9.9"));  // no route
  {
    TplGuard Guard(TPL_CALLBACK);
    EXPECT_EQ(Ip4SendDatagram(IpSb(), nullptr, Packet, &Header, nullptr, 0, 0, Ip4SystemPacketSent,
                              nullptr),
              EFI_NOT_FOUND);
  }
  // One reference and 20 bytes, not the 30 of the sealed payload, show that the original packet
  // came back. After a failed send it belongs to the caller again, who has to free it.
  EXPECT_EQ(Packet->RefCnt, 1);
  EXPECT_EQ(Packet->TotalSize, 20u);
  NetPacketFree(Packet);
  EXPECT_EQ(IpSec->OutstandingBuffers(), 0u);
}

}  // namespace
}  // namespace ip4_service_test
