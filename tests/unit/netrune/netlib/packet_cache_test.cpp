// The packet buffer's record cache: released records are reused without the pool, the cache
// stays bounded, gives everything back when released (and before the model reports leaks),
// an injected allocation failure still fails an operation cleanly with the cache cold or warm,
// and a record used after its release is caught under AddressSanitizer. The record caches of
// the modules above: bounded, refusing records of another table, destroyed with the table they
// came from when the packet buffer's cache is given back.
#include <gtest/gtest.h>

#include <vector>

#include "netlib_fixture.h"
#include "netrune/netlib/packet.h"
#include "netrune/netlib/packet_internal.h"
#include "netrune/netlib/packet_record_cache.h"
#include "platform/core/alloc_sweep.h"

namespace {

class PacketCacheTest : public NetlibTest {
 protected:
  void SetUp() override {
    NetlibTest::SetUp();
    NetPacketReleaseCache();
  }
  UINT64 Allocations() { return Memory().AllocationCount(); }
  size_t Outstanding() { return Memory().OutstandingPoolAllocations(); }
};

VOID EFIAPI NoRelease(VOID *) {}

// One of every kind of packet the per-datagram paths make, all released again.
void MakeAndReleaseOneOfEach(std::vector<UINT8> &Bytes) {
  NET_PACKET *Alloc = NetPacketAlloc(1500);
  ASSERT_NE(Alloc, nullptr);
  ASSERT_NE(NetPacketAllocSpace(Alloc, 1500, FALSE), nullptr);
  NET_PACKET *Clone = NetPacketClone(Alloc);
  NET_PACKET *Fragment = NetPacketGetFragment(Alloc, 100, 1000, 60);
  NET_PACKET *View = NetPacketGetFragment(Alloc, 0, 10, 0);
  NET_PACKET_FRAGMENT Table[4] = {
      {8, Bytes.data()}, {700, Bytes.data() + 8}, {700, Bytes.data() + 708}, {72, Bytes.data()}};
  NET_PACKET *Wrapped = NetPacketFromFragments(Table, 4, 60, 20, NoRelease, nullptr);
  ASSERT_TRUE(Clone != nullptr && Fragment != nullptr && View != nullptr && Wrapped != nullptr);
  for (NET_PACKET *P : {Wrapped, View, Fragment, Clone, Alloc}) {
    NetPacketFree(P);
  }
}

TEST_F(PacketCacheTest, ReleasedRecordsAreReusedWithoutThePool) {
  std::vector<UINT8> Bytes = PatternBytes(1500);
  MakeAndReleaseOneOfEach(Bytes);
  EXPECT_GT(Outstanding(), 0u) << "the records wait in the cache";
  UINT64 Before = Allocations();
  MakeAndReleaseOneOfEach(Bytes);
  EXPECT_EQ(Allocations(), Before) << "the second round takes every record from the cache";
}

TEST_F(PacketCacheTest, ReleasingTheCacheGivesEveryRecordBack) {
  std::vector<UINT8> Bytes = PatternBytes(1500);
  MakeAndReleaseOneOfEach(Bytes);
  MakeAndReleaseOneOfEach(Bytes);
  ASSERT_GT(Outstanding(), 0u);
  NetPacketReleaseCache();
  EXPECT_EQ(Outstanding(), 0u) << Model->LeakReport();
  NetPacketReleaseCache();  // an empty cache releases nothing twice
  EXPECT_TRUE(Model->RunFailures().empty());
}

TEST_F(PacketCacheTest, TheLeakReportGivesTheCacheBackFirst) {
  NET_PACKET *Packet = NetPacketAlloc(64);
  ASSERT_NE(Packet, nullptr);
  NetPacketFree(Packet);
  ASSERT_EQ(Outstanding(), 2u) << "a record and its vector, cached";
  EXPECT_EQ(Model->LeakReport(), "");
  EXPECT_EQ(Outstanding(), 0u);

  // A packet still held is reported, by the function that made it, while cached ones are not.
  NET_PACKET *Kept = NetPacketAlloc(64);
  NET_PACKET *Dropped = NetPacketAlloc(128);
  ASSERT_TRUE(Kept != nullptr && Dropped != nullptr);
  NetPacketFree(Dropped);
  std::string Report = Model->LeakReport();
  EXPECT_NE(Report.find("2 pool allocations"), std::string::npos) << Report;
  EXPECT_NE(Report.find("NetPacketAlloc"), std::string::npos) << Report;
  NetPacketFree(Kept);
}

TEST_F(PacketCacheTest, TheCacheIsBounded) {
  // Far more records of one size than a bin holds, and a vector too large to keep.
  std::vector<NET_PACKET *> Packets;
  for (int I = 0; I < 3 * NET_PACKET_CACHE_DEPTH; I++) {
    Packets.push_back(NetPacketAlloc(64));
    ASSERT_NE(Packets.back(), nullptr);
  }
  NET_PACKET *Large = NetPacketAlloc(16384);
  ASSERT_NE(Large, nullptr);
  for (NET_PACKET *P : Packets) {
    NetPacketFree(P);
  }
  NetPacketFree(Large);
  // At most a bin of records and a bin of vectors of that size stay (the large vector went
  // back to the pool, its record joined the others).
  EXPECT_LE(Outstanding(), 2u * NET_PACKET_CACHE_DEPTH);
  EXPECT_GE(Outstanding(), 2u);
  NetPacketReleaseCache();

  // Records of many sizes, each bin filled: what stays is bounded in bytes in every bin.
  Packets.clear();
  for (UINT32 Size = 1000; Size < 2000; Size += 8) {
    for (int I = 0; I < 4; I++) {
      Packets.push_back(NetPacketAlloc(Size));
      ASSERT_NE(Packets.back(), nullptr);
    }
  }
  for (NET_PACKET *P : Packets) {
    NetPacketFree(P);
  }
  EXPECT_GT(Outstanding(), 0u);
  EXPECT_LE(Memory().OutstandingPoolBytes(),
            (UINT64)(2 * NET_PACKET_CACHE_DIRECT_BINS + NET_PACKET_CACHE_SIZED_BINS) *
                NET_PACKET_CACHE_BIN_BYTES);
}

TEST_F(PacketCacheTest, AnInjectedFailureFailsTheOperationCleanlyColdOrWarm) {
  std::vector<UINT8> Bytes = PatternBytes(1500);
  NET_PACKET *Source = NetPacketAlloc(1500);
  ASSERT_NE(Source, nullptr);
  ASSERT_NE(NetPacketAllocSpace(Source, 1500, FALSE), nullptr);
  for (bool Warm : {false, true}) {
    if (Warm) {
      MakeAndReleaseOneOfEach(Bytes);
    }
    // Five ranges: a record size that is in no bin yet, so it always needs the pool.
    NET_PACKET_FRAGMENT Table[5] = {{1, Bytes.data()},
                                    {2, Bytes.data()},
                                    {3, Bytes.data()},
                                    {4, Bytes.data()},
                                    {5, Bytes.data()}};
    Memory().FailNthAllocationFromNow(1, true);
    EXPECT_EQ(NetPacketFromFragments(Table, 5, 0, 0, NoRelease, nullptr), nullptr) << Warm;
    EXPECT_EQ(NetPacketAlloc(4096), nullptr) << "a vector too large for the cache";
    Memory().ClearFaultInjection();
    EXPECT_EQ(Source->Vector->RefCnt, 1) << "the source is as it was";
    EXPECT_EQ(PacketBytes(Source).size(), 1500u);
  }
  NetPacketFree(Source);
}

// The sweep with part of the records already cached: every failure point still fails the
// operation with nothing lost and nothing left over.
TEST(PacketCacheSweepTest, AWarmCacheStillFailsEveryPointCleanly) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    UseModel(Model);
    NetPacketFree(NetPacketAlloc(1500));  // a one-range record and a 1500-byte vector cached
  };
  Sweep.Scenario = [](FirmwareModel &) {
    NET_PACKET *Packet = NetPacketAlloc(1500);
    if (Packet == nullptr) {
      return false;
    }
    NetPacketAllocSpace(Packet, 1500, FALSE);
    NET_PACKET *Fragment = NetPacketGetFragment(Packet, 0, 700, 60);
    NET_PACKET *Clone = Fragment != nullptr ? NetPacketClone(Fragment) : nullptr;
    bool Ok = Fragment != nullptr && Clone != nullptr;
    if (Clone != nullptr) {
      NetPacketFree(Clone);
    }
    if (Fragment != nullptr) {
      NetPacketFree(Fragment);
    }
    NetPacketFree(Packet);
    return Ok;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_EQ(Result.FailurePointsTried, 3u)
      << "the fragment's record and vector and the clone's record; the packet is cached";
}

TEST_F(PacketCacheTest, ARecordUsedAfterItsReleaseIsCaught) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  EXPECT_DEATH(
      {
        NET_PACKET *Packet = NetPacketAlloc(64);
        NetPacketFree(Packet);
        volatile UINT32 Size = Packet->TotalSize;
        (void)Size;
      },
      "use-after-poison");
  return;
#endif
#endif
  GTEST_SKIP() << "a cached record is poisoned only under AddressSanitizer";
}

// A record of a module above: a tag and bytes that a stale reader must not see.
// Kept bytes end on an 8-byte boundary, as AddressSanitizer poisons whole 8-byte granules.
struct TestRecord {
  UINT64 Tag;
  UINT64 Secret[2];
};

std::vector<std::pair<TestRecord *, EFI_BOOT_SERVICES *>> gDestroyed;

VOID DestroyTestRecord(VOID *Record, EFI_BOOT_SERVICES *Services) {
  gDestroyed.push_back({(TestRecord *)Record, Services});
  Services->FreePool(Record);
}

NET_RECORD_CACHE gTestRecords = NET_RECORD_CACHE_INITIALIZER(
    sizeof(TestRecord), OFFSET_OF(TestRecord, Secret), 3, DestroyTestRecord);

TestRecord *NewTestRecord(UINT32 Tag) {
  TestRecord *Record = nullptr;
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, sizeof(TestRecord), (VOID **)&Record),
            EFI_SUCCESS);
  Record->Tag = Tag;
  return Record;
}

class RecordCacheTest : public PacketCacheTest {
 protected:
  void SetUp() override {
    PacketCacheTest::SetUp();
    gDestroyed.clear();
  }
};

TEST_F(RecordCacheTest, KeepsUpToItsDepthAndGivesTheLastOneFirst) {
  EXPECT_EQ(NetRecordCacheTake(&gTestRecords, gBS), nullptr) << "empty";
  TestRecord *Records[4];
  for (UINT32 I = 0; I < 4; I++) {
    Records[I] = NewTestRecord(I);
  }
  for (UINT32 I = 0; I < 3; I++) {
    EXPECT_TRUE(NetRecordCacheGive(&gTestRecords, Records[I], gBS)) << I;
  }
  EXPECT_FALSE(NetRecordCacheGive(&gTestRecords, Records[3], gBS)) << "beyond its depth";
  DestroyTestRecord(Records[3], gBS);
  gDestroyed.clear();

  EXPECT_EQ(NetRecordCacheTake(&gTestRecords, gBS), Records[2]);
  EXPECT_EQ(NetRecordCacheTake(&gTestRecords, gBS), Records[1]);
  EFI_BOOT_SERVICES Other = *gBS;
  EXPECT_EQ(NetRecordCacheTake(&gTestRecords, &Other), nullptr)
      << "a record is handed out only under the table it came from";
  EXPECT_FALSE(NetRecordCacheGive(&gTestRecords, Records[2], &Other))
      << "nor mixed with records of another table";
  EXPECT_EQ(Records[1]->Tag, 1u) << "taken back as it was given";
  EXPECT_TRUE(NetRecordCacheGive(&gTestRecords, Records[1], gBS));
  EXPECT_TRUE(NetRecordCacheGive(&gTestRecords, Records[2], gBS));

  EXPECT_EQ(Outstanding(), 3u);
  NetPacketReleaseCache();
  EXPECT_EQ(Outstanding(), 0u) << "given back with the packet buffer's own records";
  ASSERT_EQ(gDestroyed.size(), 3u);
  for (const auto &[Record, Services] : gDestroyed) {
    EXPECT_EQ(Services, gBS) << "through the table the records came from";
  }
  EXPECT_EQ(NetRecordCacheTake(&gTestRecords, gBS), nullptr);
}

TEST_F(RecordCacheTest, TheLeakReportDestroysCachedRecordsFirst) {
  ASSERT_TRUE(NetRecordCacheGive(&gTestRecords, NewTestRecord(7), gBS));
  EXPECT_EQ(Model->LeakReport(), "");
  EXPECT_EQ(gDestroyed.size(), 1u);
}

TEST_F(RecordCacheTest, ACachedRecordKeepsOnlyItsLeadingBytesReadable) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  TestRecord *Record = NewTestRecord(9);
  ASSERT_TRUE(NetRecordCacheGive(&gTestRecords, Record, gBS));
  volatile UINT64 Tag = Record->Tag;  // the kept bytes: a stale event may test them
  EXPECT_EQ(Tag, 9u);
  EXPECT_DEATH(
      {
        volatile UINT64 Secret = Record->Secret[1];
        (void)Secret;
      },
      "use-after-poison");
  NetPacketReleaseCache();
  return;
#endif
#endif
  GTEST_SKIP() << "a cached record is poisoned only under AddressSanitizer";
}

}  // namespace
