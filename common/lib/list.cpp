// The exchange of two list nodes (see list.h; the other primitives are inline there). Pure
// pointer work: no allocation, no firmware services.
#include "common/lib/list.h"

namespace {

// Links Entry immediately in front of Anchor.
void LinkBefore(LIST_ENTRY *Anchor, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Anchor;
  Entry->BackLink = Anchor->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  Anchor->BackLink = Entry;
}

}  // namespace

LIST_ENTRY *SwapListEntries(LIST_ENTRY *FirstEntry, LIST_ENTRY *SecondEntry) {
  if (FirstEntry == SecondEntry) {
    return SecondEntry;
  }
  // The exchange is symmetric: order the pair so that an adjacent pair is always Earlier
  // directly followed by Later.
  LIST_ENTRY *Earlier = FirstEntry;
  LIST_ENTRY *Later = SecondEntry;
  if (Later->ForwardLink == Earlier) {
    Earlier = SecondEntry;
    Later = FirstEntry;
  }
  BOOLEAN Adjacent = Earlier->ForwardLink == Later ? TRUE : FALSE;
  LIST_ENTRY *AfterLater = Later->ForwardLink;
  RemoveEntryList(Later);
  LinkBefore(Earlier, Later);
  if (!Adjacent) {
    // Earlier still has to move to where Later was.
    RemoveEntryList(Earlier);
    LinkBefore(AfterLater, Earlier);
  }
  return SecondEntry;
}
