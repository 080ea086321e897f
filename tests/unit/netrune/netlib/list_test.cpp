// The list helpers: taking the first entry, inserting in front, draining through a callback that
// may refuse entries or remove others, and handle lookup in an array.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/debug/debug.h"
#include "common/lib/list.h"
#include "netlib_fixture.h"
#include "netrune/netlib/net_list.h"

namespace {

struct Item {
  LIST_ENTRY Link;
  int Value;
};

Item *ItemOf(LIST_ENTRY *Link) {
  return reinterpret_cast<Item *>(reinterpret_cast<UINT8 *>(Link) - OFFSET_OF(Item, Link));
}

std::vector<int> Values(LIST_ENTRY *Head) {
  std::vector<int> Out;
  for (LIST_ENTRY *L = Head->ForwardLink; L != Head; L = L->ForwardLink) {
    Out.push_back(ItemOf(L)->Value);
  }
  return Out;
}

// A list of items 0..Count-1 in order.
class ListTest : public NetlibTest {
 protected:
  void Fill(int Count) {
    InitializeListHead(&Head);
    Items.resize(Count);
    for (int I = 0; I < Count; I++) {
      Items[I].Value = I;
      InsertTailList(&Head, &Items[I].Link);
    }
  }
  LIST_ENTRY Head;
  std::vector<Item> Items;
};

TEST_F(ListTest, TakeFirstUnlinksInOrderUntilEmpty) {
  Fill(3);
  for (int Expected = 0; Expected < 3; Expected++) {
    LIST_ENTRY *Taken = NetListTakeFirst(&Head);
    ASSERT_NE(Taken, nullptr);
    EXPECT_EQ(ItemOf(Taken)->Value, Expected);
    if (DebugOnlyCodeEnabled()) {
      EXPECT_EQ(Taken->ForwardLink, nullptr);
      EXPECT_EQ(Taken->BackLink, nullptr);
    }
  }
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(NetListTakeFirst(&Head), nullptr);
}

TEST_F(ListTest, InsertAheadPlacesTheNewEntryInFront) {
  Fill(3);
  Item New{{}, 9};
  NetListInsertAhead(&Items[1].Link, &New.Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{0, 9, 1, 2}));
  Item First{{}, 7};
  NetListInsertAhead(&Items[0].Link, &First.Link);
  Item Last{{}, 8};
  NetListInsertAhead(&Head, &Last.Link);  // in front of the head: at the tail
  EXPECT_EQ(Values(&Head), (std::vector<int>{7, 0, 9, 1, 2, 8}));
  // The back links agree with the forward links.
  std::vector<int> Backward;
  for (LIST_ENTRY *L = Head.BackLink; L != &Head; L = L->BackLink) {
    Backward.insert(Backward.begin(), ItemOf(L)->Value);
  }
  EXPECT_EQ(Backward, Values(&Head));
}

// Drain callback behaviours, driven by a context.
struct DrainRule {
  std::set<int> Refused;      // never removed
  std::set<int> TakeNextToo;  // removing these also removes their successor
  int FailAt = -1;            // value whose call fails
  std::vector<int> Calls;     // values seen, in call order
};

EFI_STATUS EFIAPI DrainOne(LIST_ENTRY *Entry, VOID *Context) {
  DrainRule *Rule = static_cast<DrainRule *>(Context);
  Item *It = ItemOf(Entry);
  Rule->Calls.push_back(It->Value);
  if (It->Value == Rule->FailAt) {
    return EFI_DEVICE_ERROR;
  }
  if (Rule->Refused.count(It->Value) != 0) {
    return EFI_SUCCESS;
  }
  LIST_ENTRY *Next = Entry->ForwardLink;
  RemoveEntryList(Entry);
  if (Rule->TakeNextToo.count(It->Value) != 0 && ItemOf(Next)->Value >= 0) {
    RemoveEntryList(Next);
  }
  It->Value = -100;  // as good as freed: the drain must not look at it again
  return EFI_SUCCESS;
}

struct DrainCase {
  const char *Name;
  int Count;
  std::set<int> Refused;
  std::set<int> TakeNextToo;
  int FailAt;
  EFI_STATUS Status;
  std::vector<int> Left;
};

class DrainTest : public ListTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainTest, EndsAfterAPassThatRemovesNothingMore) {
  const DrainCase &Case = GetParam();
  Fill(Case.Count);
  // The sentinel value of a removed successor stays non-negative only while it is listed.
  DrainRule Rule;
  Rule.Refused = Case.Refused;
  Rule.TakeNextToo = Case.TakeNextToo;
  Rule.FailAt = Case.FailAt;
  UINTN Left = 12345;
  EXPECT_EQ(NetListDrain(&Head, DrainOne, &Rule, &Left), Case.Status) << Case.Name;
  EXPECT_EQ(Values(&Head), Case.Left) << Case.Name;
  if (Case.Status == EFI_SUCCESS) {
    EXPECT_EQ(Left, Case.Left.size()) << Case.Name;
  } else {
    EXPECT_EQ(Left, 12345u) << Case.Name << ": no length on failure";
  }
  for (int Value : Rule.Calls) {
    EXPECT_GE(Value, 0) << Case.Name << ": the callback got an entry already removed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, DrainTest,
    ::testing::Values(DrainCase{"empty list", 0, {}, {}, -1, EFI_SUCCESS, {}},
                      DrainCase{"removes all", 5, {}, {}, -1, EFI_SUCCESS, {}},
                      DrainCase{"refuses some", 6, {1, 4}, {}, -1, EFI_SUCCESS, {1, 4}},
                      DrainCase{"refuses all", 3, {0, 1, 2}, {}, -1, EFI_SUCCESS, {0, 1, 2}},
                      DrainCase{"removes a neighbour too", 6, {5}, {1, 3}, -1, EFI_SUCCESS, {5}},
                      DrainCase{"fails part way", 5, {0}, {}, 2, EFI_DEVICE_ERROR, {0, 2, 3, 4}}));

TEST_F(ListTest, DrainRefusesAMissingListOrCallback) {
  Fill(2);
  DrainRule Rule;
  EXPECT_EQ(NetListDrain(nullptr, DrainOne, &Rule, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetListDrain(&Head, nullptr, &Rule, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Rule.Calls.empty());
  EXPECT_EQ(Values(&Head), (std::vector<int>{0, 1}));
  EXPECT_EQ(NetListDrain(&Head, DrainOne, &Rule, nullptr), EFI_SUCCESS) << "length optional";
  EXPECT_TRUE(IsListEmpty(&Head));
}

TEST(HandleListedTest, FindsOnlyListedHandles) {
  int A, B, C;
  EFI_HANDLE Handles[] = {&A, &B};
  EXPECT_TRUE(NetHandleListed(&A, 2, Handles));
  EXPECT_TRUE(NetHandleListed(&B, 2, Handles));
  EXPECT_FALSE(NetHandleListed(&C, 2, Handles));
  EXPECT_FALSE(NetHandleListed(&B, 1, Handles)) << "only Count entries are looked at";
  EXPECT_FALSE(NetHandleListed(&A, 0, Handles));
  EXPECT_FALSE(NetHandleListed(&A, 2, nullptr));
}

}  // namespace
