// The simulated card's SNP: mode data, the Stopped/Started/Initialized state machine and its
// errors, Transmit building the media header, Receive filling the addresses, transmit-buffer
// recycling through GetStatus, receive filters and the multicast list, station address,
// statistics, multicast mapping, WaitForPacket, media presence and the device path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/core/events.h"
#include "platform/core/protocol_db.h"
#include "platform/core/snp/net_hub.h"
#include "tests/unit/platform/drivers/snp/snp_frames.h"

namespace {

// Drives two simulated cards on one hub through their protocol tables, checking the status of each
// call along with the Mode data, queues and counters behind it. Most tests call BringUp to take a
// card from stopped to initialized with filters set, send from A with SendFromA, and look at B's
// queue or drain it with ReceiveOne. Each sent buffer stays on the sender's recycle list until
// GetStatus hands it back, so tests that send repeatedly depend on that list having room. The
// fixture is built afresh for each test, while the install tests make their own model and hub
// because they check handles and teardown.
class SnpCardTest : public ::testing::Test {
 protected:
  EFI_SIMPLE_NETWORK_PROTOCOL *SnpA() { return A.Protocol(); }
  EFI_SIMPLE_NETWORK_PROTOCOL *SnpB() { return B.Protocol(); }
  // A frame from A to Dest with the header built by the card.
  EFI_STATUS SendFromA(const MacBytes &Dest, UINT16 Type, size_t PayloadSize, UINT8 *Buffer) {
    // Transmit takes the destination by non-const pointer, so the constant address is converted
    // into a local first.
    EFI_MAC_ADDRESS D = EfiMac(Dest);
    // The payload starts after the 14 header bytes, which Transmit fills in, so Buffer must hold
    // at least 14 + PayloadSize bytes. The pattern is the index cut to one byte and would repeat
    // after 256.
    for (size_t I = 0; I < PayloadSize; I++) {
      Buffer[14 + I] = static_cast<UINT8>(I);
    }
    // A header size of 14 asks the card to build the header, and the null source makes it use its
    // own address.
    return SnpA()->Transmit(SnpA(), 14, 14 + PayloadSize, Buffer, nullptr, &D, &Type);
  }

  // Declaration order matters: the hub is constructed from the model and the cards from the hub.
  // Destruction runs in reverse, so the hub goes while the model still exists.
  FirmwareModel Model;
  NetHub Hub{Model};
  SimulatedNic &A = Hub.AddNic(kMacA);
  SimulatedNic &B = Hub.AddNic(kMacB);
};

TEST_F(SnpCardTest, ModeDataIsThatOfAnEthernetCard) {
  const EFI_SIMPLE_NETWORK_MODE &M = *SnpA()->Mode;
  EXPECT_EQ(static_cast<UINT32>(EfiSimpleNetworkStopped), M.State);
  EXPECT_EQ(6u, M.HwAddressSize);
  EXPECT_EQ(14u, M.MediaHeaderSize);
  EXPECT_EQ(1500u, M.MaxPacketSize);
  EXPECT_EQ(1, M.IfType);
  EXPECT_EQ(0, std::memcmp(M.CurrentAddress.Addr, kMacA.data(), 6));
  EXPECT_EQ(0, std::memcmp(M.PermanentAddress.Addr, kMacA.data(), 6));
  EXPECT_EQ(0, std::memcmp(M.BroadcastAddress.Addr, kBroadcast.data(), 6));
  EXPECT_TRUE(M.MediaPresentSupported);
  EXPECT_TRUE(M.MediaPresent);
  // 0x1F is the five receive filter bits, 0x01 to 0x10. ReceiveFilterArgumentsAreChecked relies on
  // 0x20 and 0x40 lying outside this mask.
  EXPECT_EQ(0x1Fu, M.ReceiveFilterMask);
  EXPECT_EQ(0u, M.ReceiveFilterSetting);
  EXPECT_EQ(static_cast<UINT32>(MAX_MCAST_FILTER_CNT), M.MaxMCastFilterCount);
  EXPECT_EQ(0u, M.MCastFilterCount);
  EXPECT_EQ(EFI_SIMPLE_NETWORK_PROTOCOL_REVISION, SnpA()->Revision);
  EXPECT_NE(nullptr, SnpA()->WaitForPacket);
}

// Every member in each state: what a real card answers before it is started or initialized.
TEST_F(SnpCardTest, MembersAnswerByState) {
  using Member = std::function<EFI_STATUS(EFI_SIMPLE_NETWORK_PROTOCOL *)>;
  // Static, so the lambdas below can use it without a capture.
  static UINT8 Buffer[64];
  struct Case {
    const char *Name;
    Member Call;
    // The statuses expected before Start and after it. Past Start, Initialize is the one call in
    // the table that succeeds; the others need an initialized card.
    EFI_STATUS Stopped, Started;
  } Cases[] = {
      {"Reset", [](auto *S) { return S->Reset(S, FALSE); }, EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"Shutdown", [](auto *S) { return S->Shutdown(S); }, EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"ReceiveFilters", [](auto *S) { return S->ReceiveFilters(S, 1, 0, FALSE, 0, nullptr); },
       EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"StationAddress", [](auto *S) { return S->StationAddress(S, TRUE, nullptr); },
       EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"Statistics", [](auto *S) { return S->Statistics(S, TRUE, nullptr, nullptr); },
       EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"MCastIpToMac",
       [](auto *S) {
         EFI_IP_ADDRESS Ip{};
         EFI_MAC_ADDRESS Mac{};
         Ip.v4.Addr[0] = 224;
         return S->MCastIpToMac(S, FALSE, &Ip, &Mac);
       },
       EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"GetStatus",
       [](auto *S) {
         UINT32 Irq = 0;
         return S->GetStatus(S, &Irq, nullptr);
       },
       EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"Transmit",
       [](auto *S) { return S->Transmit(S, 0, sizeof(Buffer), Buffer, nullptr, nullptr, nullptr); },
       EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"Receive",
       [](auto *S) {
         // Size is both input and output of Receive, so it is set anew for each call.
         UINTN Size = sizeof(Buffer);
         return S->Receive(S, nullptr, &Size, Buffer, nullptr, nullptr, nullptr);
       },
       EFI_NOT_STARTED, EFI_DEVICE_ERROR},
      {"Initialize", [](auto *S) { return S->Initialize(S, 0, 0); }, EFI_NOT_STARTED, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    EFI_SIMPLE_NETWORK_PROTOCOL *S = SnpA();
    // The refused call must leave the card stopped, or the Start that follows would answer
    // EFI_ALREADY_STARTED.
    EXPECT_EQ(C.Stopped, C.Call(S)) << C.Name << " when stopped";
    ASSERT_EQ(EFI_SUCCESS, S->Start(S));
    EXPECT_EQ(C.Started, C.Call(S)) << C.Name << " when started";
    // Returns the card to Stopped for the next row. In the Initialize row the card is already
    // initialized here, so Stop has to work from that state too.
    EXPECT_EQ(EFI_SUCCESS, S->Stop(S));
    EXPECT_EQ(static_cast<UINT32>(EfiSimpleNetworkStopped), S->Mode->State);
  }
}

TEST_F(SnpCardTest, StateTransitions) {
  EFI_SIMPLE_NETWORK_PROTOCOL *S = SnpA();
  EXPECT_EQ(EFI_NOT_STARTED, S->Stop(S));
  EXPECT_EQ(EFI_SUCCESS, S->Start(S));
  EXPECT_EQ(EFI_ALREADY_STARTED, S->Start(S));
  EXPECT_EQ(EFI_SUCCESS, S->Initialize(S, 0, 0));
  EXPECT_EQ(static_cast<UINT32>(EfiSimpleNetworkInitialized), S->Mode->State);
  EXPECT_EQ(EFI_ALREADY_STARTED, S->Start(S));
  // Reset keeps the card initialized: the Shutdown after it succeeds, whereas on a card that is
  // merely started it would give EFI_DEVICE_ERROR.
  EXPECT_EQ(EFI_SUCCESS, S->Reset(S, TRUE));
  EXPECT_EQ(EFI_SUCCESS, S->Shutdown(S));
  EXPECT_EQ(static_cast<UINT32>(EfiSimpleNetworkStarted), S->Mode->State);
  // Shutdown goes back only as far as Started, so Initialize works again without another Start.
  EXPECT_EQ(EFI_SUCCESS, S->Initialize(S, 0, 0));
  // Stopping an initialized card shuts it down on the way.
  EXPECT_EQ(EFI_SUCCESS, S->Stop(S));
  EXPECT_EQ(static_cast<UINT32>(EfiSimpleNetworkStopped), S->Mode->State);
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->Start(nullptr));
}

TEST_F(SnpCardTest, TransmitBuildsTheHeaderAndReceiveReportsIt) {
  BringUp(A);
  BringUp(B);
  UINT8 Buffer[14 + 100] = {};
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 100, Buffer));
  // The card writes the header into the caller's buffer, source from its own address.
  EXPECT_EQ(0, std::memcmp(Buffer, kMacB.data(), 6));
  EXPECT_EQ(0, std::memcmp(Buffer + 6, kMacA.data(), 6));
  // The type goes out high byte first, so 0x0800 becomes 08 00. Receive turns it back into the
  // host value checked further down.
  EXPECT_EQ(0x08, Buffer[12]);
  EXPECT_EQ(0x00, Buffer[13]);
  // Delivered by the time Transmit returned; not to the sender.
  EXPECT_EQ(1u, B.ReceiveQueueLength());
  EXPECT_EQ(0u, A.ReceiveQueueLength());

  UINT8 In[1600];
  UINTN Size = sizeof(In), HeaderSize = 0;
  EFI_MAC_ADDRESS Src{}, Dest{};
  UINT16 Protocol = 0;
  ASSERT_EQ(EFI_SUCCESS, SnpB()->Receive(SnpB(), &HeaderSize, &Size, In, &Src, &Dest, &Protocol));
  // 14 header bytes plus 100 of payload: Receive returns the header as part of the frame and
  // counts it in Size.
  EXPECT_EQ(114u, Size);
  EXPECT_EQ(14u, HeaderSize);
  EXPECT_EQ(0, std::memcmp(Src.Addr, kMacA.data(), 6));
  EXPECT_EQ(0, std::memcmp(Dest.Addr, kMacB.data(), 6));
  EXPECT_EQ(0x0800, Protocol);
  EXPECT_EQ(0, std::memcmp(In, Buffer, Size));
  // The one queued frame has been taken, so the queue is empty. The header size, addresses and
  // protocol are optional outputs and may be null.
  EXPECT_EQ(EFI_NOT_READY, SnpB()->Receive(SnpB(), nullptr, &Size, In, nullptr, nullptr, nullptr));
}

TEST_F(SnpCardTest, ShortFramesArePaddedAndAGivenSourceIsUsed) {
  BringUp(A);
  BringUp(B);
  // 42 bytes, less than kEthernetMinimumFrame, so the frame must arrive longer than it was sent.
  UINT8 Buffer[14 + 28] = {};
  EFI_MAC_ADDRESS Dest = EfiMac(kBroadcast), Src = EfiMac(kMacC);
  UINT16 Type = 0x0806;
  ASSERT_EQ(EFI_SUCCESS, SnpA()->Transmit(SnpA(), 14, sizeof(Buffer), Buffer, &Src, &Dest, &Type));
  Frame Got = ReceiveOne(B);
  ASSERT_EQ(kEthernetMinimumFrame, Got.size());
  EXPECT_EQ(0, std::memcmp(Got.data() + 6, kMacC.data(), 6));
  // Bytes from offset 42 on were not supplied by the caller and must be zero.
  for (size_t I = sizeof(Buffer); I < Got.size(); I++) {
    EXPECT_EQ(0, Got[I]) << "padding byte " << I;
  }
}

TEST_F(SnpCardTest, TransmitRefusesBadFrames) {
  BringUp(A);
  UINT8 Buffer[1600] = {};
  EFI_MAC_ADDRESS Dest = EfiMac(kMacB);
  UINT16 Type = 0x0800;
  struct Case {
    const char *Name;
    // A HeaderSize of 0 means the buffer already begins with its header, so destination and type
    // may be null. Otherwise it must be 14 and both are required. BufferSize includes the header:
    // 13 is one byte short of a header, 1514 is 14 + 1500 and still fits, and 1515 does not.
    UINTN HeaderSize, BufferSize;
    bool WithBuffer, WithDest, WithType;
    EFI_STATUS Expected;
  } Cases[] = {
      {"header size not the media's", 12, 60, true, true, true, EFI_INVALID_PARAMETER},
      {"header without destination", 14, 60, true, false, true, EFI_INVALID_PARAMETER},
      {"header without protocol", 14, 60, true, true, false, EFI_INVALID_PARAMETER},
      {"no buffer", 0, 60, false, true, true, EFI_INVALID_PARAMETER},
      {"shorter than a header", 0, 13, true, true, true, EFI_BUFFER_TOO_SMALL},
      {"longer than the link", 0, 1515, true, true, true, EFI_INVALID_PARAMETER},
      {"largest frame", 0, 1514, true, true, true, EFI_SUCCESS},
      {"raw frame, caller's header", 0, 14, true, false, false, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(C.Expected,
              SnpA()->Transmit(SnpA(), C.HeaderSize, C.BufferSize, C.WithBuffer ? Buffer : nullptr,
                               nullptr, C.WithDest ? &Dest : nullptr, C.WithType ? &Type : nullptr))
        << C.Name;
  }
  // The two accepted rows leave an entry each and the refused ones leave none. Both entries are
  // the same Buffer, so the list counts sends and not distinct buffers.
  EXPECT_EQ(2u, A.TransmitRecycleLength());
}

TEST_F(SnpCardTest, ReceiveIntoASmallBufferKeepsTheFrame) {
  BringUp(A);
  BringUp(B);
  UINT8 Out[14 + 200] = {};
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 200, Out));
  UINT8 In[100];
  UINTN Size = sizeof(In);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
            SnpB()->Receive(SnpB(), nullptr, &Size, In, nullptr, nullptr, nullptr));
  // On EFI_BUFFER_TOO_SMALL, Size is raised from 100 to the 14 + 200 bytes needed, so a caller can
  // retry with a large enough buffer.
  EXPECT_EQ(214u, Size);
  EXPECT_EQ(1u, B.ReceiveQueueLength());
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            SnpB()->Receive(SnpB(), nullptr, nullptr, In, nullptr, nullptr, nullptr));
  // ReceiveOne reads with a 1600-byte buffer and gets the same frame whole; neither failed call
  // consumed it.
  EXPECT_EQ(214u, ReceiveOne(B).size());
}

TEST_F(SnpCardTest, FramesLongerThanTheLinkAndAFullQueueAreDroppedAndCounted) {
  BringUp(B);
  Frame Oversize = EthernetFrame(kMacB, kMacC, 0x0800, std::vector<UINT8>(1501, 1));
  // Deliver puts a frame straight into the card without a sender. A payload of 1501 makes 1515
  // bytes, one more than the link allows, and is counted as oversize rather than dropped.
  EXPECT_FALSE(B.Deliver(Oversize));
  Frame Largest = EthernetFrame(kMacB, kMacC, 0x0800, std::vector<UINT8>(1500, 2));
  EXPECT_TRUE(B.Deliver(Largest));
  EXPECT_EQ(1u, B.Counters().RxOversizeFrames);
  // Starts at 1 because Largest is already queued once, so the loop ends with the queue exactly at
  // its limit.
  for (size_t I = 1; I < kNicReceiveQueueLimit; I++) {
    ASSERT_TRUE(B.Deliver(Largest)) << I;
  }
  EXPECT_FALSE(B.Deliver(Largest));
  EXPECT_EQ(1u, B.Counters().RxDroppedFrames);
  // What was kept comes out whole and in order.
  EXPECT_EQ(Largest, ReceiveOne(B));
  // Receiving one frame frees one place; the frame refused at the limit was not kept.
  EXPECT_EQ(kNicReceiveQueueLimit - 1, B.ReceiveQueueLength());
}

TEST_F(SnpCardTest, GetStatusHandsBackTransmitBuffersInOrderAndReportsInterrupts) {
  BringUp(A);
  BringUp(B);
  UINT8 First[60] = {}, Second[60] = {};
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, First));
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Second));

  UINT32 Irq = 0;
  VOID *TxBuf = nullptr;
  // Each call returns a single buffer, but the interrupt bits cover everything since the last
  // read. The first call therefore clears the bits for both sends, and the second still returns
  // Second with Irq at 0.
  ASSERT_EQ(EFI_SUCCESS, SnpA()->GetStatus(SnpA(), &Irq, &TxBuf));
  EXPECT_NE(0u, Irq & EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT);
  EXPECT_EQ(First, TxBuf);
  ASSERT_EQ(EFI_SUCCESS, SnpA()->GetStatus(SnpA(), &Irq, &TxBuf));
  EXPECT_EQ(0u, Irq) << "reading the interrupt status clears it";
  EXPECT_EQ(Second, TxBuf);
  // With no buffer left to return, the call succeeds and sets TxBuf to null. Either output may be
  // omitted, but not both.
  ASSERT_EQ(EFI_SUCCESS, SnpA()->GetStatus(SnpA(), nullptr, &TxBuf));
  EXPECT_EQ(nullptr, TxBuf);
  EXPECT_EQ(EFI_INVALID_PARAMETER, SnpA()->GetStatus(SnpA(), nullptr, nullptr));

  ASSERT_EQ(EFI_SUCCESS, SnpB()->GetStatus(SnpB(), &Irq, nullptr));
  EXPECT_NE(0u, Irq & EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT);
}

TEST_F(SnpCardTest, UncollectedTransmitBuffersFillTheCard) {
  BringUp(A);
  UINT8 Frame60[60] = {};
  // B is never brought up here, so no frame is received, yet each send still takes a recycle
  // entry. The limit depends on uncollected buffers and not on delivery.
  for (size_t I = 0; I < kNicTransmitRecycleLimit; I++) {
    ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Frame60)) << I;
  }
  // With the list full, Transmit refuses with EFI_NOT_READY until GetStatus takes an entry;
  // collecting one makes room for exactly the send below.
  EXPECT_EQ(EFI_NOT_READY, SendFromA(kMacB, 0x0800, 46, Frame60));
  VOID *TxBuf = nullptr;
  ASSERT_EQ(EFI_SUCCESS, SnpA()->GetStatus(SnpA(), nullptr, &TxBuf));
  EXPECT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Frame60));
}

TEST_F(SnpCardTest, ReceiveFiltersDecideWhatArrives) {
  struct Case {
    const char *Name;
    UINT32 Filters;
    // Puts kGroup1 on the multicast list. The "group not joined" row joins it too but sends to
    // kGroup2, which shows that the list is matched by address and that joining one group does not
    // admit others.
    bool JoinGroup1;
    MacBytes Dest;
    bool Arrives;
  } Cases[] = {
      {"unicast to us", EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, false, kMacB, true},
      {"unicast to another", EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, false, kMacC, false},
      {"unicast, filter off", EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, false, kMacB, false},
      {"broadcast", EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, false, kBroadcast, true},
      {"broadcast, filter off", EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, false, kBroadcast, false},
      {"joined group", EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, true, kGroup1, true},
      {"group not joined", EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, true, kGroup2, false},
      {"joined, multicast off", EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, true, kGroup1, false},
      {"promiscuous multicast", EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, false, kGroup2,
       true},
      {"promiscuous multicast, unicast to another",
       EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, false, kMacC, false},
      {"promiscuous", EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, false, kMacC, true},
  };
  BringUp(A);
  for (const Case &C : Cases) {
    EFI_SIMPLE_NETWORK_PROTOCOL *S = SnpB();
    // B goes through the whole cycle from Start to Stop in each row, so no filter, group or queued
    // frame carries over into the next.
    S->Start(S);
    ASSERT_EQ(EFI_SUCCESS, S->Initialize(S, 0, 0));
    EFI_MAC_ADDRESS Group = EfiMac(kGroup1);
    // The list may be given even when the multicast bit is off; the call succeeds, but the group's
    // frames still do not arrive.
    ASSERT_EQ(EFI_SUCCESS, S->ReceiveFilters(S, C.Filters, 0, FALSE, C.JoinGroup1 ? 1 : 0,
                                             C.JoinGroup1 ? &Group : nullptr))
        << C.Name;
    UINT8 Buffer[60] = {};
    ASSERT_EQ(EFI_SUCCESS, SendFromA(C.Dest, 0x0800, 46, Buffer));
    // An empty frame from ReceiveOne means nothing was queued, which is how a filtered frame
    // shows.
    EXPECT_EQ(C.Arrives, !ReceiveOne(B).empty()) << C.Name;
    S->Shutdown(S);
    S->Stop(S);
    VOID *TxBuf;
    // Takes back A's buffer from this row so that the recycle list does not grow with the table.
    SnpA()->GetStatus(SnpA(), nullptr, &TxBuf);
  }
}

TEST_F(SnpCardTest, ReceiveFilterArgumentsAreChecked) {
  // Brought up with no filters, so the setting is 0 and any change made by a refused call below
  // would show.
  BringUp(B, 0);
  EFI_SIMPLE_NETWORK_PROTOCOL *S = SnpB();
  // One entry more than the card accepts, for the call that exceeds the limit.
  EFI_MAC_ADDRESS Groups[MAX_MCAST_FILTER_CNT + 1];
  for (UINTN I = 0; I <= MAX_MCAST_FILTER_CNT; I++) {
    Groups[I] = EfiMac(kGroup1);
    // Changing the last byte makes the groups distinct, so the later check of entry 3 proves that
    // the order was kept.
    Groups[I].Addr[5] = static_cast<UINT8>(I);
  }
  EFI_MAC_ADDRESS Unicast = EfiMac(kMacC);
  // Refused in turn: an enable bit outside the mask, a disable bit outside it, the same bit
  // enabled and disabled, too many groups, a count without a list, and a unicast address in the
  // list.
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->ReceiveFilters(S, 0x20, 0, FALSE, 0, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->ReceiveFilters(S, 0, 0x40, FALSE, 0, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->ReceiveFilters(S, 1, 1, FALSE, 0, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            S->ReceiveFilters(S, 2, 0, FALSE, MAX_MCAST_FILTER_CNT + 1, Groups));
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->ReceiveFilters(S, 2, 0, FALSE, 1, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->ReceiveFilters(S, 2, 0, FALSE, 1, &Unicast));
  // Multicast turned on needs the list of groups to take.
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->ReceiveFilters(S, 2, 0, FALSE, 0, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->ReceiveFilters(S, 2 | 4, 0, FALSE, 0, Groups));
  EXPECT_EQ(0u, S->Mode->ReceiveFilterSetting) << "a refused call changes nothing";

  ASSERT_EQ(EFI_SUCCESS, S->ReceiveFilters(S, 2 | 4, 0, FALSE, MAX_MCAST_FILTER_CNT, Groups));
  EXPECT_EQ(6u, S->Mode->ReceiveFilterSetting);
  EXPECT_EQ(static_cast<UINT32>(MAX_MCAST_FILTER_CNT), S->Mode->MCastFilterCount);
  EXPECT_EQ(0, std::memcmp(S->Mode->MCastFilter[3].Addr, Groups[3].Addr, 6));
  // Disabling bit 4 takes the setting from 6 to 2. The TRUE argument empties the group list, yet
  // the multicast bit stays on.
  ASSERT_EQ(EFI_SUCCESS, S->ReceiveFilters(S, 0, 4, TRUE, 0, nullptr));
  EXPECT_EQ(2u, S->Mode->ReceiveFilterSetting);
  EXPECT_EQ(0u, S->Mode->MCastFilterCount);
}

TEST_F(SnpCardTest, StationAddressChangesWhatIsUnicastToUs) {
  BringUp(A);
  BringUp(B);
  EFI_SIMPLE_NETWORK_PROTOCOL *S = SnpB();
  EFI_MAC_ADDRESS New = EfiMac(kMacC), Multicast = EfiMac(kGroup1);
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->StationAddress(S, FALSE, nullptr));
  // A station address must be unicast, so a group address is refused.
  EXPECT_EQ(EFI_INVALID_PARAMETER, S->StationAddress(S, FALSE, &Multicast));
  ASSERT_EQ(EFI_SUCCESS, S->StationAddress(S, FALSE, &New));
  EXPECT_EQ(0, std::memcmp(S->Mode->CurrentAddress.Addr, kMacC.data(), 6));
  EXPECT_EQ(0, std::memcmp(S->Mode->PermanentAddress.Addr, kMacB.data(), 6));
  UINT8 Buffer[60] = {};
  // B no longer answers to its permanent address, so this frame is filtered out, while the one to
  // kMacC below arrives.
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Buffer));
  EXPECT_TRUE(ReceiveOne(B).empty());
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacC, 0x0800, 46, Buffer));
  EXPECT_FALSE(ReceiveOne(B).empty());
  // With reset requested the new address is not needed and may be null; the permanent address
  // becomes current again.
  ASSERT_EQ(EFI_SUCCESS, S->StationAddress(S, TRUE, nullptr));
  EXPECT_EQ(0, std::memcmp(S->Mode->CurrentAddress.Addr, kMacB.data(), 6));
}

TEST_F(SnpCardTest, StatisticsCountAndReset) {
  BringUp(A);
  BringUp(B);
  UINT8 Buffer[14 + 86] = {};
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 86, Buffer));
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kBroadcast, 0x0800, 86, Buffer));
  EFI_NETWORK_STATISTICS Stats;
  UINTN Size = sizeof(Stats);
  ASSERT_EQ(EFI_SUCCESS, SnpA()->Statistics(SnpA(), FALSE, &Size, &Stats));
  EXPECT_EQ(sizeof(Stats), Size);
  EXPECT_EQ(2u, Stats.TxTotalFrames);
  EXPECT_EQ(2u, Stats.TxGoodFrames);
  EXPECT_EQ(1u, Stats.TxBroadcastFrames);
  EXPECT_EQ(1u, Stats.TxUnicastFrames);
  // Two frames of 14 + 86 = 100 bytes: the byte counter includes the headers.
  EXPECT_EQ(200u, Stats.TxTotalBytes);
  EXPECT_EQ(~0ull, Stats.Collisions) << "a counter the card does not keep";
  // Reading and resetting in one call returns the counts from before the reset; the next read
  // shows them at zero.
  ASSERT_EQ(EFI_SUCCESS, SnpB()->Statistics(SnpB(), TRUE, &Size, &Stats));
  EXPECT_EQ(2u, Stats.RxGoodFrames);
  EXPECT_EQ(1u, Stats.RxBroadcastFrames);
  ASSERT_EQ(EFI_SUCCESS, SnpB()->Statistics(SnpB(), FALSE, &Size, &Stats));
  EXPECT_EQ(0u, Stats.RxGoodFrames) << "reset with the previous call";

  // A table of 16 bytes is too small for the whole structure, so the call fails and raises Small
  // to the full size.
  UINTN Small = 16;
  EFI_NETWORK_STATISTICS Partial{};
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, SnpA()->Statistics(SnpA(), FALSE, &Small, &Partial));
  EXPECT_EQ(sizeof(Stats), Small);
  EXPECT_EQ(EFI_INVALID_PARAMETER, SnpA()->Statistics(SnpA(), FALSE, nullptr, &Stats));
}

TEST_F(SnpCardTest, MulticastAddressesMapToTheirMacs) {
  BringUp(A);
  struct Case {
    bool IPv6;
    std::vector<UINT8> Ip;
    EFI_STATUS Expected;
    MacBytes Mac;
  } Cases[] = {
      {false, {224, 0, 0, 1}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {false, {239, 255, 255, 250}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA}},
      {false, {224, 128, 1, 2}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x02}},
      {false, {10, 0, 0, 1}, EFI_INVALID_PARAMETER, {}},
      {false, {240, 0, 0, 1}, EFI_INVALID_PARAMETER, {}},
      {true,
       {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x12, 0x34, 0x56},
       EFI_SUCCESS,
       {0x33, 0x33, 0xFF, 0x12, 0x34, 0x56}},
      {true, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, EFI_INVALID_PARAMETER, {}},
  };
  for (const Case &C : Cases) {
    EFI_IP_ADDRESS Ip{};
    std::memcpy(Ip.Addr, C.Ip.data(), C.Ip.size());
    EFI_MAC_ADDRESS Mac;
    std::memset(&Mac, 0xAA, sizeof(Mac));
    ASSERT_EQ(C.Expected, SnpA()->MCastIpToMac(SnpA(), C.IPv6, &Ip, &Mac))
        << static_cast<int>(C.Ip[0]);
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(0, std::memcmp(Mac.Addr, C.Mac.data(), 6)) << static_cast<int>(C.Ip[0]);
    }
  }
  EFI_IP_ADDRESS Ip{};
  EXPECT_EQ(EFI_INVALID_PARAMETER, SnpA()->MCastIpToMac(SnpA(), FALSE, &Ip, nullptr));
  EXPECT_EQ(EFI_UNSUPPORTED, SnpA()->NvData(SnpA(), TRUE, 0, 4, &Ip));
}

TEST_F(SnpCardTest, WaitForPacketIsSignalledByAWaitingFrame) {
  BringUp(A);
  BringUp(B);
  EFI_BOOT_SERVICES *Bs = Model.BootServices();
  EXPECT_EQ(EFI_NOT_READY, Bs->CheckEvent(SnpB()->WaitForPacket));
  UINT8 Buffer[60] = {};
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Buffer));
  EXPECT_EQ(EFI_SUCCESS, Bs->CheckEvent(SnpB()->WaitForPacket));
  // Starts at a value WaitForEvent cannot return for a single event, so the 0 below must come from
  // the call.
  UINTN Index = 99;
  EFI_EVENT Wait = SnpB()->WaitForPacket;
  // The event is signalled again after the successful CheckEvent because the frame is still
  // queued: it follows the queue and not a single arrival. Once ReceiveOne empties the queue, the
  // check answers EFI_NOT_READY.
  EXPECT_EQ(EFI_SUCCESS, Bs->WaitForEvent(1, &Wait, &Index));
  EXPECT_EQ(0u, Index);
  ReceiveOne(B);
  EXPECT_EQ(EFI_NOT_READY, Bs->CheckEvent(SnpB()->WaitForPacket));
}

TEST_F(SnpCardTest, WithoutMediaNothingArrivesAndSentFramesAreLost) {
  BringUp(A);
  BringUp(B);
  SetMediaPresent(B.Handle(), false);
  EXPECT_FALSE(SnpB()->Mode->MediaPresent);
  UINT8 Buffer[60] = {};
  // The sender sees success even though the receiver has no media; Transmit does not report
  // whether the frame arrived.
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Buffer));
  EXPECT_EQ(0u, B.ReceiveQueueLength());
  SetMediaPresent(B.Handle(), true);
  SetMediaPresent(A.Handle(), false);
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Buffer));
  EXPECT_EQ(0u, B.ReceiveQueueLength());
  // Just the second send counts, when A itself had no media. The first was lost at B and is not in
  // A's dropped count.
  EXPECT_EQ(1u, A.Counters().TxDroppedFrames);
  // The buffer still comes back, as from a card that sent into an unplugged cable.
  VOID *TxBuf = nullptr;
  // Two sends are outstanding, so the second call is the one that returns the entry for the send
  // made without media.
  SnpA()->GetStatus(SnpA(), nullptr, &TxBuf);
  SnpA()->GetStatus(SnpA(), nullptr, &TxBuf);
  EXPECT_EQ(Buffer, TxBuf);
}

TEST_F(SnpCardTest, TheCardsFramesAreDroppedUntilItIsInitialized) {
  BringUp(A);
  UINT8 Buffer[60] = {};
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Buffer));
  BringUp(B);
  // The frame sent while B was stopped is not held back for it; initializing starts with an empty
  // queue.
  EXPECT_EQ(0u, B.ReceiveQueueLength());
  ASSERT_EQ(EFI_SUCCESS, SendFromA(kMacB, 0x0800, 46, Buffer));
  EXPECT_EQ(1u, B.ReceiveQueueLength());
  // Shutdown forgets what was queued.
  SnpB()->Shutdown(SnpB());
  SnpB()->Initialize(SnpB(), 0, 0);
  EXPECT_EQ(0u, B.ReceiveQueueLength());
}

TEST(SnpCardInstall, HandleCarriesTheMacDevicePathWithItsVlan) {
  FirmwareModel Model;
  NetHub Hub(Model);
  NicOptions Vlan;
  Vlan.VlanId = 5;
  EFI_HANDLE Plain = AddHubNic(Model, Hub, kMacA);
  EFI_HANDLE Tagged = AddHubNic(Model, Hub, kMacB, Vlan);
  ASSERT_NE(nullptr, Plain);
  ASSERT_NE(nullptr, Tagged);
  // Ports are numbered in the order the cards were added, so Plain is port 0 and Tagged is port 1.
  EXPECT_EQ(Hub.Port(0)->Protocol(),
            Model.Protocols().InterfaceOf(Plain, kEfiSimpleNetworkProtocolGuid));

  const UINT8 *Path =
      static_cast<const UINT8 *>(Model.Protocols().InterfaceOf(Plain, kEfiDevicePathProtocolGuid));
  ASSERT_NE(nullptr, Path);
  EXPECT_EQ(MESSAGING_DEVICE_PATH, Path[0]);
  EXPECT_EQ(MSG_MAC_ADDR_DP, Path[1]);
  // The node length is stored low byte first: 4 header bytes, 32 for the address field and 1 for
  // the interface type make 37. That puts the interface type at offset 36 and the next node at 37.
  EXPECT_EQ(37, Path[2] | (Path[3] << 8));
  EXPECT_EQ(0, std::memcmp(Path + 4, kMacA.data(), 6));
  EXPECT_EQ(1, Path[4 + 32]) << "IfType";
  EXPECT_EQ(END_DEVICE_PATH_TYPE, Path[37]);

  Path =
      static_cast<const UINT8 *>(Model.Protocols().InterfaceOf(Tagged, kEfiDevicePathProtocolGuid));
  ASSERT_NE(nullptr, Path);
  // The VLAN node takes the place where the untagged card has its end node. It is 4 header bytes
  // plus a two-byte id, low byte first, so the end node follows at offset 6.
  const UINT8 *VlanNode = Path + 37;
  EXPECT_EQ(MESSAGING_DEVICE_PATH, VlanNode[0]);
  EXPECT_EQ(MSG_VLAN_DP, VlanNode[1]);
  EXPECT_EQ(6, VlanNode[2]);
  EXPECT_EQ(5, VlanNode[4] | (VlanNode[5] << 8));
  EXPECT_EQ(END_DEVICE_PATH_TYPE, VlanNode[6]);

  // Found back from its device path, as a driver looks for the card behind a controller.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Hub.Port(1)->DevicePath();
  EFI_HANDLE Found = nullptr;
  EXPECT_EQ(EFI_SUCCESS,
            Model.Protocols().LocateDevicePath(&kEfiSimpleNetworkProtocolGuid, &Remaining, &Found));
  EXPECT_EQ(Tagged, Found);
  EXPECT_EQ(Hub.Port(1), FindSimulatedNic(Tagged));

  Hub.RemoveNic(Plain);
  EXPECT_FALSE(Model.Protocols().IsHandle(Plain));
  EXPECT_EQ(nullptr, FindSimulatedNic(Plain));
  // Removal leaves the port empty instead of moving the second card down to number 0.
  EXPECT_EQ(nullptr, Hub.Port(0));
}

TEST(SnpCardInstall, CardsLeaveNoLeakAndNoOpenEvent) {
  FirmwareModel Model;
  {
    // The inner scope destroys the hub before the model is inspected. Both cards are still
    // initialized at that point, so the hub's destruction alone must release their memory, events
    // and handles.
    NetHub Hub(Model);
    BringUp(Hub.AddNic(kMacA));
    BringUp(Hub.AddNic(kMacB));
  }
  EXPECT_EQ("", Model.LeakReport());
  EXPECT_EQ(0u, Model.Events().OpenEventCount());
  EXPECT_TRUE(Model.Protocols().HandlesWith(kEfiSimpleNetworkProtocolGuid).empty());
}

}  // namespace
