// Misuse that callers must never commit is caught by debug assertions, and the code goes on
// without touching what it must not (the assertion loop returns in these tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_settings.h"
#include "netlib_fixture.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/item_map.h"
#include "netrune/netlib/packet.h"
#include "tests/support/recording_access.h"

namespace {

// Each test commits one misuse of a packet, an item map or the deferred calls, then looks at two
// things: what the assertion left on the recorded UART, and that the objects involved are
// unharmed. Since the call returns after its assertion, a test must then repair or release what it
// made, or the leak check in the fixture's teardown fails it.
class MisuseTest : public NetlibTest {
 protected:
  // The assertion line on the serial port names the module, the file and the condition.
  void ExpectAssertion(const char *File, const char *Condition) {
    // Exactly one stop is accepted, so a test can provoke only one assertion before calling this.
    EXPECT_EQ(Uart.DeadLoopCalls(), 1u) << Uart.SerialLog();
    const std::string &Log = Uart.SerialLog();
    EXPECT_NE(Log.find(std::string("ASSERT [Netrune] ") + File + "("), std::string::npos) << Log;
    EXPECT_NE(Log.find(Condition), std::string::npos) << Log;
  }
  // A member of the fixture, so every test starts with its own empty log and count.
  test_support::RecordingAccess Uart{BOARD_UART_BASE};
};

TEST_F(MisuseTest, ReleasingARecordWithABadSignatureIsReported) {
  NET_PACKET *Packet = NetPacketAlloc(16);
  ASSERT_NE(Packet, nullptr);
  Packet->RefCnt = 2;  // so that going on after the report frees nothing
  Packet->Signature = 0x12345678;
  NetPacketFree(Packet);
  ExpectAssertion("packet_record.cpp", "NET_PACKET_SIGNATURE");
  Packet->Signature = NET_PACKET_SIGNATURE;
  // The count goes 2, 1, 0: the reported release still drops one reference, and this one frees the
  // packet.
  NetPacketFree(Packet);
}

TEST_F(MisuseTest, ReleasingAReferenceNotHeldIsReported) {
  NET_PACKET *Packet = NetPacketAlloc(16);
  ASSERT_NE(Packet, nullptr);
  Packet->RefCnt = 0;
  NetPacketFree(Packet);
  ExpectAssertion("packet_record.cpp", "RefCnt > 0");
  // Gives back the one reference that the final release needs to free the packet.
  Packet->RefCnt = 1;
  NetPacketFree(Packet);
}

TEST_F(MisuseTest, TakingFromAnEmptyMapIsReported) {
  NET_ITEM_MAP Map;
  NetItemMapInit(&Map);
  // Starts non-null, so the null seen afterwards must have been written by the call.
  VOID *Value = &Map;
  EXPECT_EQ(NetItemMapTakeFirst(&Map, &Value), nullptr);
  EXPECT_EQ(Value, nullptr);
  ExpectAssertion("item_map.cpp", "IsListEmpty");
  EXPECT_TRUE(NetItemMapIsEmpty(&Map));
}

TEST_F(MisuseTest, RemovingAnEntryNotInTheMapIsReportedAndChangesNothing) {
  NET_ITEM_MAP Map;
  NET_ITEM_MAP Other;
  NetItemMapInit(&Map);
  NetItemMapInit(&Other);
  int Keys[2];
  ASSERT_EQ(NetItemMapAdd(&Map, &Keys[0], nullptr), EFI_SUCCESS);
  ASSERT_EQ(NetItemMapAdd(&Other, &Keys[1], nullptr), EFI_SUCCESS);
  // A live entry of another map: a valid pointer that is still foreign to Map.
  NET_ITEM_MAP_ENTRY *Foreign = NetItemMapFind(&Other, &Keys[1]);
  EXPECT_EQ(NetItemMapRemove(&Map, Foreign, nullptr), nullptr);
  ExpectAssertion("item_map.cpp", "InMap");
  EXPECT_EQ(Map.Count, 1u);
  EXPECT_EQ(Other.Count, 1u);
  EXPECT_EQ(NetItemMapFind(&Other, &Keys[1]), Foreign);
  NetItemMapClean(&Map);
  NetItemMapClean(&Other);
}

TEST_F(MisuseTest, ReservingMoreThanTheTailRoomIsReportedAndChangesNothing) {
  NET_PACKET *Packet = NetPacketAlloc(10);
  ASSERT_NE(Packet, nullptr);
  NET_PACKET_RANGE Was = Packet->BlockOp[0];
  // One byte more than the 10 of tail room in a fresh packet.
  NetPacketReserve(Packet, 11);
  EXPECT_GE(Uart.DeadLoopCalls(), 1u);
  EXPECT_EQ(std::memcmp(&Packet->BlockOp[0], &Was, sizeof(Was)), 0);
  NetPacketFree(Packet);
}

TEST_F(MisuseTest, DeferredCallsBeforeSetUpAreRefused) {
  VOID *Dpc = nullptr;
  // The refusal depends on mNetDpc being null.
  if (!EFI_ERROR(gBS->LocateProtocol(&kEfiDpcProtocolGuid, nullptr, &Dpc))) {
    GTEST_SKIP() << "a DPC protocol is present; the module-wide pointer may be set";
  }
  EXPECT_EQ(NetDispatchDeferred(), EFI_NOT_READY);
  ExpectAssertion("deferred.cpp", "mNetDpc != nullptr");
}

}  // namespace
