// Lists: insertion order, removal, iteration with removal in the body, swapping, and the
// walking predicates, checked by walking the links both ways after every change.
#include <gtest/gtest.h>

#include <vector>

#include "common/lib/containing_record.h"
#include "common/lib/list.h"

namespace {

struct ITEM {
  UINT32 Signature;
  int Value;
  LIST_ENTRY Link;
};

constexpr UINT32 kItemSignature = SIGNATURE_32('i', 't', 'e', 'm');

// The values in forward order; also checks that walking backward gives the reverse, which
// catches a BackLink that an operation forgot to mend.
std::vector<int> Values(const LIST_ENTRY *Head) {
  std::vector<int> Forward;
  for (const LIST_ENTRY *Node = Head->ForwardLink; Node != Head; Node = Node->ForwardLink) {
    Forward.push_back(BASE_CR(Node, ITEM, Link)->Value);
    if (Forward.size() > 100) {
      ADD_FAILURE() << "list does not close";
      break;
    }
  }
  std::vector<int> Backward;
  for (const LIST_ENTRY *Node = Head->BackLink; Node != Head; Node = Node->BackLink) {
    Backward.insert(Backward.begin(), BASE_CR(Node, ITEM, Link)->Value);
    if (Backward.size() > 100) {
      break;
    }
  }
  EXPECT_EQ(Forward, Backward) << "forward and backward walks disagree";
  return Forward;
}

class LibListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeListHead(&Head);
    for (int Index = 0; Index < 6; Index++) {
      Items[Index].Signature = kItemSignature;
      Items[Index].Value = Index;
    }
  }
  void Fill(int Count) {
    for (int Index = 0; Index < Count; Index++) {
      InsertTailList(&Head, &Items[Index].Link);
    }
  }
  LIST_ENTRY Head;
  ITEM Items[6];
};

TEST_F(LibListTest, EmptyHeadAndStaticInitialiser) {
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(GetFirstNode(&Head), &Head);
  EXPECT_TRUE(IsNull(&Head, GetFirstNode(&Head)));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Head));

  static LIST_ENTRY StaticHead = INITIALIZE_LIST_HEAD_VARIABLE(StaticHead);
  EXPECT_TRUE(IsListEmpty(&StaticHead));
  InsertTailList(&StaticHead, &Items[0].Link);
  EXPECT_FALSE(IsListEmpty(&StaticHead));
  RemoveEntryList(&Items[0].Link);
  EXPECT_TRUE(IsListEmpty(&StaticHead));
}

TEST_F(LibListTest, HeadAndTailInsertionOrder) {
  InsertTailList(&Head, &Items[1].Link);
  InsertHeadList(&Head, &Items[0].Link);
  InsertTailList(&Head, &Items[2].Link);
  InsertHeadList(&Head, &Items[3].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{3, 0, 1, 2}));
  EXPECT_EQ(GetFirstNode(&Head), &Items[3].Link);
  EXPECT_TRUE(IsNodeAtEnd(&Head, &Items[2].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Items[1].Link));
  EXPECT_EQ(GetNextNode(&Head, &Items[0].Link), &Items[1].Link);
  EXPECT_EQ(GetPreviousNode(&Head, &Items[0].Link), &Items[3].Link);
  EXPECT_EQ(GetPreviousNode(&Head, &Items[3].Link), &Head);
  EXPECT_TRUE(IsNull(&Head, GetNextNode(&Head, &Items[2].Link)));
}

TEST_F(LibListTest, RemoveReturnsSuccessorFromEveryPosition) {
  struct CASE {
    int Remove;
    int ExpectNext;  // -1: the head
    std::vector<int> Left;
  };
  const CASE Cases[] = {
      {0, 1, {1, 2, 3}},
      {2, 3, {0, 1, 3}},
      {3, -1, {0, 1, 2}},
  };
  for (const CASE &Case : Cases) {
    InitializeListHead(&Head);
    Fill(4);
    LIST_ENTRY *Next = RemoveEntryList(&Items[Case.Remove].Link);
    EXPECT_EQ(Next, Case.ExpectNext < 0 ? &Head : &Items[Case.ExpectNext].Link)
        << "removing " << Case.Remove;
    EXPECT_EQ(Values(&Head), Case.Left) << "removing " << Case.Remove;
  }
  // The last node out leaves a proper empty head behind.
  InitializeListHead(&Head);
  Fill(1);
  EXPECT_EQ(RemoveEntryList(&Items[0].Link), &Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(Head.BackLink, &Head);
}

TEST_F(LibListTest, RemovingAnEmptyHeadLeavesItIntact) {
  EXPECT_EQ(RemoveEntryList(&Head), &Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(Head.BackLink, &Head);
}

TEST_F(LibListTest, SafeIterationMayUnlinkTheCurrentNode) {
  Fill(6);
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  std::vector<int> Seen;
  LIST_FOR_EACH_SAFE(Entry, Next, &Head) {
    ITEM *Item = CR(Entry, ITEM, Link, kItemSignature);
    Seen.push_back(Item->Value);
    if (Item->Value % 2 == 0) {
      RemoveEntryList(Entry);
      // A freed record would be overwritten; the walk must not read it again.
      Entry->ForwardLink = nullptr;
      Entry->BackLink = nullptr;
    }
  }
  EXPECT_EQ(Seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Values(&Head), (std::vector<int>{1, 3, 5}));

  std::vector<int> Plain;
  LIST_FOR_EACH(Entry, &Head) {
    Plain.push_back(BASE_CR(Entry, ITEM, Link)->Value);
  }
  EXPECT_EQ(Plain, (std::vector<int>{1, 3, 5}));

  int Visits = 0;
  LIST_ENTRY Empty;
  InitializeListHead(&Empty);
  LIST_FOR_EACH_SAFE(Entry, Next, &Empty) {
    Visits++;
  }
  LIST_FOR_EACH(Entry, &Empty) {
    Visits++;
  }
  EXPECT_EQ(Visits, 0);
}

TEST_F(LibListTest, SwapCoversAdjacentDistantAndEndNodes) {
  struct CASE {
    int First;
    int Second;
    std::vector<int> Expect;
  };
  const CASE Cases[] = {
      {1, 2, {0, 2, 1, 3, 4}},                           // adjacent, first before second
      {2, 1, {0, 2, 1, 3, 4}},                           // adjacent, given the other way round
      {1, 3, {0, 3, 2, 1, 4}},                           // one node between
      {0, 4, {4, 1, 2, 3, 0}},                           // first and last
      {4, 0, {4, 1, 2, 3, 0}}, {3, 4, {0, 1, 2, 4, 3}},  // adjacent at the tail
      {2, 2, {0, 1, 2, 3, 4}},                           // the same node
  };
  for (const CASE &Case : Cases) {
    InitializeListHead(&Head);
    Fill(5);
    EXPECT_EQ(SwapListEntries(&Items[Case.First].Link, &Items[Case.Second].Link),
              &Items[Case.Second].Link);
    EXPECT_EQ(Values(&Head), Case.Expect) << Case.First << " <-> " << Case.Second;
  }
  // A two-node list: the nodes are adjacent both ways round the head.
  InitializeListHead(&Head);
  Fill(2);
  SwapListEntries(&Items[0].Link, &Items[1].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{1, 0}));
}

}  // namespace
