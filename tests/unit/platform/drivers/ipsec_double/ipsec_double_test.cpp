// The IPsec double that the IPv4 tests script: installed after a watcher registered for it,
// pass-through leaving the caller's table alone, a scripted payload handed back with its
// recycle event, header rewriting and tunnel mode, errors passed through, and no leak.
#include "tests/support/ipsec_double.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/core/firmware_model.h"

namespace {

// Datagrams of 20 header bytes and 20 payload bytes go through the double's ProcessExt, and the
// tests compare what the call left in the caller's variables with what the double recorded in
// Calls(). Datagram holds those variables and passes their addresses, so a call can replace the
// table, count, last head and recycle event in place. A transform set on the double edits the
// IpSecCall first, and its new payload and header then show up in the Datagram. The fixture's
// model outlives each double, which is local to a test body.
struct Datagram {
  UINT8 Header[20] = {0x45, 0, 0, 40, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  UINT8 First[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UINT8 Second[12] = {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // The entries point into this same object, so a copied Datagram would still refer to the
  // original's buffers.
  EFI_IPSEC_FRAGMENT_DATA Table[2] = {{8, First}, {12, Second}};
  EFI_IPSEC_FRAGMENT_DATA *TablePointer = Table;
  UINT32 Count = 2;
  UINT8 LastHead = 17;
  VOID *Options = nullptr;
  UINT32 OptionsLength = 0;
  // Not a real event, just a non-null start value, so that a null afterwards proves the call wrote
  // it.
  EFI_EVENT Recycle = reinterpret_cast<EFI_EVENT>(1);

  EFI_STATUS Process(EFI_IPSEC2_PROTOCOL *P, EFI_IPSEC_TRAFFIC_DIR Direction) {
    return P->ProcessExt(P, reinterpret_cast<EFI_HANDLE>(0x1234), 4, Header, &LastHead, &Options,
                         &OptionsLength, &TablePointer, &Count, Direction, &Recycle);
  }
};

class IpSecDoubleTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local double is already destroyed but Model still exists.
  void TearDown() override { EXPECT_EQ("", Model.LeakReport()); }
  FirmwareModel Model;
};

VOID EFIAPI Mark(EFI_EVENT, VOID *Context) {
  (*static_cast<int *>(Context))++;
}

TEST_F(IpSecDoubleTest, InstallsLateAndAWatcherHearsOfIt) {
  EFI_BOOT_SERVICES *Bs = Model.BootServices();
  int Notified = 0;
  EFI_EVENT Watch = nullptr;
  VOID *Registration = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mark, &Notified, &Watch));
  // Registered before Install, because a notification only reports installations that come later.
  ASSERT_EQ(EFI_SUCCESS, Bs->RegisterProtocolNotify(&kEfiIpsec2ProtocolGuid, Watch, &Registration));
  {
    IpSecDouble Double(Bs);
    ASSERT_EQ(EFI_SUCCESS, Double.Install());
    EXPECT_EQ(EFI_ALREADY_STARTED, Double.Install());
    // Still one after two Install calls: the refused second one signals nothing.
    EXPECT_EQ(1, Notified);
    VOID *Found = nullptr;
    ASSERT_EQ(EFI_SUCCESS, Bs->LocateProtocol(&kEfiIpsec2ProtocolGuid, nullptr, &Found));
    EXPECT_EQ(Double.Protocol(), Found);
    Double.SetDisabled(true);
    EXPECT_TRUE(Double.Protocol()->DisabledFlag);
  }
  VOID *Found = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, Bs->LocateProtocol(&kEfiIpsec2ProtocolGuid, nullptr, &Found))
      << "the double's end uninstalls it";
  Bs->CloseEvent(Watch);
}

TEST_F(IpSecDoubleTest, PassThroughLeavesTheTableAndRecordsTheCall) {
  IpSecDouble Double(Model.BootServices());
  Datagram D;
  // The double is called directly through Protocol(), so Install is not needed here.
  ASSERT_EQ(EFI_SUCCESS, D.Process(Double.Protocol(), EfiIPsecOutBound));
  EXPECT_EQ(D.Table, D.TablePointer);
  EXPECT_EQ(2u, D.Count);
  EXPECT_EQ(nullptr, D.Recycle);
  ASSERT_EQ(1u, Double.Calls().size());
  const IpSecCall &C = Double.Calls()[0];
  EXPECT_EQ(reinterpret_cast<EFI_HANDLE>(0x1234), C.Nic);
  EXPECT_EQ(4, C.IpVersion);
  EXPECT_EQ(17, C.LastHead);
  EXPECT_EQ(EfiIPsecOutBound, C.Direction);
  EXPECT_EQ(std::vector<UINT8>(D.Header, D.Header + 20), C.Header);
  EXPECT_EQ(2u, C.FragmentCount);
  // The record holds the fragments joined in table order: 8 bytes, then 12, giving 1 to 20.
  std::vector<UINT8> Payload(D.First, D.First + 8);
  Payload.insert(Payload.end(), D.Second, D.Second + 12);
  EXPECT_EQ(Payload, C.Payload);
}

TEST_F(IpSecDoubleTest, AScriptedPayloadComesBackWithItsRecycleEvent) {
  IpSecDouble Double(Model.BootServices());
  Double.SetTransform([](IpSecCall &C) {
    std::vector<UINT8> Sealed = {0xEE};
    // One marker byte plus the 20 original bytes gives the single 21-byte fragment expected below.
    Sealed.insert(Sealed.end(), C.Payload.begin(), C.Payload.end());
    C.NewPayload = Sealed;
    C.Header[8] = 1;  // TTL
    C.NewLastHead = 50;
    return EFI_SUCCESS;
  });
  Datagram D;
  ASSERT_EQ(EFI_SUCCESS, D.Process(Double.Protocol(), EfiIPsecOutBound));
  ASSERT_NE(D.Table, D.TablePointer);
  ASSERT_EQ(1u, D.Count);
  ASSERT_EQ(21u, D.TablePointer[0].FragmentLength);
  const UINT8 *Bytes = static_cast<const UINT8 *>(D.TablePointer[0].FragmentBuffer);
  EXPECT_EQ(0xEE, Bytes[0]);
  EXPECT_EQ(1, Bytes[1]);
  EXPECT_EQ(20, Bytes[20]);
  EXPECT_EQ(1, D.Header[8]);
  EXPECT_EQ(50, D.LastHead);
  ASSERT_NE(nullptr, D.Recycle);
  // The returned buffer stays outstanding until the caller signals the recycle event.
  EXPECT_EQ(1u, Double.OutstandingBuffers());
  ASSERT_EQ(EFI_SUCCESS, Model.BootServices()->SignalEvent(D.Recycle));
  EXPECT_EQ(0u, Double.OutstandingBuffers());
}

TEST_F(IpSecDoubleTest, TunnelModeZeroesTheHeaderAndErrorsPassThrough) {
  IpSecDouble Double(Model.BootServices());
  Double.SetTransform([](IpSecCall &C) {
    if (C.Direction == EfiIPsecOutBound) {
      return EFI_ACCESS_DENIED;
    }
    C.ZeroHeader = true;
    // Drops the first 8 of 20 bytes, leaving 12; the payload must hold at least 8 for this range
    // to be valid.
    C.NewPayload = std::vector<UINT8>(C.Payload.begin() + 8, C.Payload.end());
    return EFI_SUCCESS;
  });
  Datagram Out;
  EXPECT_EQ(EFI_ACCESS_DENIED, Out.Process(Double.Protocol(), EfiIPsecOutBound));
  EXPECT_EQ(Out.Table, Out.TablePointer) << "a refused datagram keeps its table";
  Datagram In;
  ASSERT_EQ(EFI_SUCCESS, In.Process(Double.Protocol(), EfiIPsecInBound));
  EXPECT_EQ(std::vector<UINT8>(20, 0), std::vector<UINT8>(In.Header, In.Header + 20));
  EXPECT_EQ(12u, In.TablePointer[0].FragmentLength);
  // The refused outbound call is recorded too, next to the inbound one.
  EXPECT_EQ(2u, Double.Calls().size());
  // Without this the transform would deny the next outbound datagram as well.
  Double.PassThrough();
  Datagram Again;
  EXPECT_EQ(EFI_SUCCESS, Again.Process(Double.Protocol(), EfiIPsecOutBound));
  EXPECT_EQ(Again.Table, Again.TablePointer);
  // Only ProcessExt does the work; the plain Process entry reports unsupported, even with null
  // arguments.
  EXPECT_EQ(EFI_UNSUPPORTED, Double.Protocol()->Process(Double.Protocol(), nullptr, 4, nullptr,
                                                        nullptr, EfiIPsecInBound, nullptr));
}

}  // namespace
