// The item map: entries come in batches of 64 and are reused, never freed before
// NetItemMapClean; lookup by key identity in insertion order; removal during NetItemMapForEach;
// and the behaviour when entries cannot be had.
#include <gtest/gtest.h>

#include <vector>

#include "common/lib/containing_record.h"
#include "netlib_fixture.h"
#include "netrune/netlib/item_map.h"

namespace {

class ItemMapTest : public NetlibTest {
 protected:
  void SetUp() override {
    NetlibTest::SetUp();
    NetItemMapInit(&Map);
  }
  void TearDown() override {
    NetItemMapClean(&Map);
    NetlibTest::TearDown();
  }
  std::vector<void *> Keys() {
    std::vector<void *> Out;
    for (LIST_ENTRY *L = Map.Used.ForwardLink; L != &Map.Used; L = L->ForwardLink) {
      Out.push_back(reinterpret_cast<NET_ITEM_MAP_ENTRY *>(L)->Key);
    }
    return Out;
  }
  size_t RecycledCount() {
    size_t N = 0;
    for (LIST_ENTRY *L = Map.Recycled.ForwardLink; L != &Map.Recycled; L = L->ForwardLink) {
      N++;
    }
    return N;
  }
  NET_ITEM_MAP Map;
  int Tokens[200];
};

TEST_F(ItemMapTest, EntriesComeInBatchesOf64AndAreKeptUntilClean) {
  EXPECT_TRUE(NetItemMapIsEmpty(&Map));
  UINT64 Allocations = Memory().AllocationCount();
  ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[0], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Memory().AllocationCount() - Allocations, 64u);
  EXPECT_EQ(RecycledCount(), 63u);
  for (int I = 1; I < 64; I++) {
    ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[I], nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(Memory().AllocationCount() - Allocations, 64u) << "the first batch serves 64";
  EXPECT_EQ(RecycledCount(), 0u);
  ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[64], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Memory().AllocationCount() - Allocations, 128u) << "the 65th takes a second batch";
  EXPECT_EQ(Map.Count, 65u);

  size_t Outstanding = Memory().OutstandingPoolAllocations();
  while (!NetItemMapIsEmpty(&Map)) {
    NetItemMapTakeFirst(&Map, nullptr);
  }
  EXPECT_EQ(Memory().OutstandingPoolAllocations(), Outstanding) << "removal frees nothing";
  EXPECT_EQ(RecycledCount(), 128u);
  // Adding again reuses what is there.
  for (int I = 0; I < 128; I++) {
    ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[I], nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(Memory().AllocationCount() - Allocations, 128u);

  NetItemMapClean(&Map);
  EXPECT_EQ(Memory().OutstandingPoolAllocations(), Outstanding - 128);
  EXPECT_TRUE(NetItemMapIsEmpty(&Map));
  EXPECT_TRUE(IsListEmpty(&Map.Used));
  EXPECT_TRUE(IsListEmpty(&Map.Recycled));
}

TEST_F(ItemMapTest, APartBatchIsUsedAndNoEntryIsOutOfResources) {
  // The third allocation of the batch fails: two entries are made and used.
  Memory().FailNthAllocationFromNow(3);
  ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[0], nullptr), EFI_SUCCESS);
  EXPECT_EQ(RecycledCount(), 1u);
  ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[1], nullptr), EFI_SUCCESS);

  // With the pool exhausted the next add fails and the map is as it was.
  Memory().FailNthAllocationFromNow(1, true);
  EXPECT_EQ(NetItemMapAdd(&Map, &Tokens[2], nullptr), EFI_OUT_OF_RESOURCES);
  Memory().ClearFaultInjection();
  EXPECT_EQ(Map.Count, 2u);
  EXPECT_EQ(Keys(), (std::vector<void *>{&Tokens[0], &Tokens[1]}));
  ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[2], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Map.Count, 3u);
}

TEST_F(ItemMapTest, FindRemoveAndTakeFirstKeepInsertionOrder) {
  int Values[4];
  // Key 1 twice: lookups find the first from the head.
  void *Inserted[] = {&Tokens[0], &Tokens[1], &Tokens[2], &Tokens[1]};
  for (int I = 0; I < 4; I++) {
    ASSERT_EQ(NetItemMapAdd(&Map, Inserted[I], &Values[I]), EFI_SUCCESS);
  }
  NET_ITEM_MAP_ENTRY *Found = NetItemMapFind(&Map, &Tokens[1]);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Value, &Values[1]);
  EXPECT_EQ(NetItemMapFind(&Map, &Tokens[3]), nullptr);
  EXPECT_TRUE(NetItemInMap(&Map, Found));

  VOID *Value = nullptr;
  EXPECT_EQ(NetItemMapRemove(&Map, Found, &Value), &Tokens[1]);
  EXPECT_EQ(Value, &Values[1]);
  EXPECT_FALSE(NetItemInMap(&Map, Found));
  EXPECT_EQ(Map.Count, 3u);
  Found = NetItemMapFind(&Map, &Tokens[1]);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Value, &Values[3]) << "the later duplicate is found now";

  // The removed entry went to the head of Recycled and is the next one used.
  NET_ITEM_MAP_ENTRY *Reused = reinterpret_cast<NET_ITEM_MAP_ENTRY *>(Map.Recycled.ForwardLink);
  ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[9], nullptr), EFI_SUCCESS);
  EXPECT_EQ(NetItemMapFind(&Map, &Tokens[9]), Reused);

  EXPECT_EQ(NetItemMapTakeFirst(&Map, &Value), &Tokens[0]);
  EXPECT_EQ(Value, &Values[0]);
  EXPECT_EQ(NetItemMapTakeFirst(&Map, nullptr), &Tokens[2]);
  EXPECT_EQ(Keys(), (std::vector<void *>{&Tokens[1], &Tokens[9]}));
}

// ForEach callbacks: remove every entry whose key is in an even slot; fail at a given key.
struct WalkRule {
  int *Base;
  int FailAt = -1;
  std::vector<int> Seen;
};

EFI_STATUS EFIAPI Visit(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID *Context) {
  WalkRule *Rule = static_cast<WalkRule *>(Context);
  int Index = static_cast<int>(static_cast<int *>(Item->Key) - Rule->Base);
  Rule->Seen.push_back(Index);
  if (Index == Rule->FailAt) {
    return EFI_ABORTED;
  }
  if (Index % 2 == 0) {
    NetItemMapRemove(Map, Item, nullptr);
  }
  return EFI_SUCCESS;
}

TEST_F(ItemMapTest, ForEachLetsTheCallbackRemoveItsEntry) {
  for (int I = 0; I < 7; I++) {
    ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[I], nullptr), EFI_SUCCESS);
  }
  WalkRule Rule{Tokens, -1, {}};
  EXPECT_EQ(NetItemMapForEach(&Map, Visit, &Rule), EFI_SUCCESS);
  EXPECT_EQ(Rule.Seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Keys(), (std::vector<void *>{&Tokens[1], &Tokens[3], &Tokens[5]}));
  EXPECT_EQ(Map.Count, 3u);
}

TEST_F(ItemMapTest, ForEachStopsAtTheFirstError) {
  for (int I = 0; I < 6; I++) {
    ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[I], nullptr), EFI_SUCCESS);
  }
  WalkRule Rule{Tokens, 3, {}};
  EXPECT_EQ(NetItemMapForEach(&Map, Visit, &Rule), EFI_ABORTED);
  EXPECT_EQ(Rule.Seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Keys(), (std::vector<void *>{&Tokens[1], &Tokens[3], &Tokens[4], &Tokens[5]}));
}

// A callback that completes other entries besides its own (as one token's completion can run
// the completions of others): the entry after it goes too, and the walk must neither visit it
// nor wander onto the recycled entries.
struct NeighbourRule {
  std::vector<void *> Seen;
};
EFI_STATUS EFIAPI RemoveSelfAndNext(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID *Context) {
  NeighbourRule *Rule = static_cast<NeighbourRule *>(Context);
  Rule->Seen.push_back(Item->Key);
  LIST_ENTRY *Next = Item->Link.ForwardLink;
  NetItemMapRemove(Map, Item, nullptr);
  if (Next != &Map->Used) {
    NetItemMapRemove(Map, BASE_CR(Next, NET_ITEM_MAP_ENTRY, Link), nullptr);
  }
  return EFI_SUCCESS;
}

TEST_F(ItemMapTest, ForEachSurvivesTheRemovalOfTheNextEntry) {
  for (int I = 0; I < 5; I++) {
    ASSERT_EQ(NetItemMapAdd(&Map, &Tokens[I], nullptr), EFI_SUCCESS);
  }
  NeighbourRule Rule;
  EXPECT_EQ(NetItemMapForEach(&Map, RemoveSelfAndNext, &Rule), EFI_SUCCESS);
  EXPECT_EQ(Rule.Seen, (std::vector<void *>{&Tokens[0], &Tokens[2], &Tokens[4]}));
  EXPECT_TRUE(NetItemMapIsEmpty(&Map));
  EXPECT_EQ(RecycledCount(), 64u);
}

TEST_F(ItemMapTest, ForEachOnAnEmptyMapCallsNothing) {
  WalkRule Rule{Tokens, 0, {}};
  EXPECT_EQ(NetItemMapForEach(&Map, Visit, &Rule), EFI_SUCCESS);
  EXPECT_TRUE(Rule.Seen.empty());
}

}  // namespace
