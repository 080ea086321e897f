// Shell command-line parsing: option lookup, the parse with pending option values and the
// queries on the result list. Relies on common/lib (lists, strings, pool), the shell library for
// the argument vector and page break, and EFI_UNICODE_COLLATION2_PROTOCOL for case-blind tests.
#include "bootkite/shell_parser.h"

#include "bootkite/shell_library.h"
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"
#include "uefi/protocol/unicode_collation.h"

namespace {

// Located again at the start of every parse, so that a collation driver that went away between
// two runs is never used; the queries after a parse use the one the parse found.
EFI_UNICODE_COLLATION2_PROTOCOL *mCollation;

// An option that takes values without limit (AllValues).
constexpr UINTN kUnlimitedValues = ~(UINTN)0;

// Looked up ahead of the caller's table and compared exactly, so "-B" does not match here and goes
// on to the table.
constexpr OPTION_SPEC kBuiltInOptions[] = {
    {u"-?", FlagOnly},
    {u"-b", FlagOnly},
};

EFI_UNICODE_COLLATION2_PROTOCOL *LocateCollation() {
  VOID *Interface = nullptr;
  if (gBS->LocateProtocol(&kEfiUnicodeCollationProtocol2Guid, nullptr, &Interface) != EFI_SUCCESS) {
    Interface = nullptr;
  }
  mCollation = static_cast<EFI_UNICODE_COLLATION2_PROTOCOL *>(Interface);
  // The platform publishes the collation service; without it the comparisons below still work
  // for ASCII letters, which keeps a broken platform from crashing the loader.
  ASSERT(mCollation != nullptr);
  return mCollation;
}

// A null service is looked up again on each call, so a query made before any parse also gets its
// chance to find one.
EFI_UNICODE_COLLATION2_PROTOCOL *Collation() {
  return mCollation != nullptr ? mCollation : LocateCollation();
}

// Without the service only a to z are folded; other characters, accented letters included, are
// returned unchanged.
CHAR16 FoldCase(CHAR16 Char) {
  EFI_UNICODE_COLLATION2_PROTOCOL *Service = Collation();
  if (Service == nullptr) {
    return (Char >= u'a' && Char <= u'z') ? static_cast<CHAR16>(Char - u'a' + u'A') : Char;
  }
  // StrUpr converts a terminated string in place, hence the one-character string.
  CHAR16 Buffer[2] = {Char, 0};
  Service->StrUpr(Service, Buffer);
  return Buffer[0];
}

BOOLEAN EqualNoCase(const CHAR16 *Left, const CHAR16 *Right) {
  EFI_UNICODE_COLLATION2_PROTOCOL *Service = Collation();
  if (Service != nullptr) {
    return Service->StriColl(Service, const_cast<CHAR16 *>(Left), const_cast<CHAR16 *>(Right)) == 0;
  }
  for (; *Left != 0 && FoldCase(*Left) == FoldCase(*Right); Left++, Right++) {
  }
  // Comparing the characters where the loop stopped also settles unequal lengths: for "-f" and
  // "-fs" it compares the terminator with s and fails.
  return FoldCase(*Left) == FoldCase(*Right);
}

BOOLEAN StartsWithExact(const CHAR16 *Text, const CHAR16 *Prefix) {
  return StrnCmp(Text, Prefix, StrLen(Prefix)) == 0;
}

BOOLEAN StartsWithNoCase(const CHAR16 *Text, const CHAR16 *Prefix) {
  for (; *Prefix != 0; Text++, Prefix++) {
    if (*Text == 0 || FoldCase(*Text) != FoldCase(*Prefix)) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN IsDecimalDigit(CHAR16 Char) {
  return Char >= u'0' && Char <= u'9';
}

BOOLEAN IsHexDigit(CHAR16 Char) {
  return IsDecimalDigit(Char) || (Char >= u'a' && Char <= u'f') || (Char >= u'A' && Char <= u'F');
}

// Digits only, at least one; with TimeNumbers also colon-separated groups of digits (12:30).
BOOLEAN IsDecimalOrTime(const CHAR16 *Text, BOOLEAN TimeNumbers) {
  // Set again by each digit and reset at a colon, so every group needs its own digit. In "12:30"
  // the colon passes because 1 came before and 3 follows; "12:" and ":30" fail.
  BOOLEAN DigitSeen = FALSE;
  for (; *Text != 0; Text++) {
    if (IsDecimalDigit(*Text)) {
      DigitSeen = TRUE;
    } else if (TimeNumbers && *Text == u':' && DigitSeen && IsDecimalDigit(Text[1])) {
      DigitSeen = FALSE;
    } else {
      return FALSE;
    }
  }
  return DigitSeen;
}

BOOLEAN IsHexNumber(const CHAR16 *Text) {
  // A bare "0x" is no number; at least one digit must follow the prefix.
  if (Text[0] != u'0' || (Text[1] != u'x' && Text[1] != u'X') || Text[2] == 0) {
    return FALSE;
  }
  for (Text += 2; *Text != 0; Text++) {
    if (!IsHexDigit(*Text)) {
      return FALSE;
    }
  }
  return TRUE;
}

CHAR16 *CopyString(const CHAR16 *Text) {
  return static_cast<CHAR16 *>(AllocateCopyPool(StrSize(Text), Text));
}

// Takes an entry that is in no list, or already unlinked; null strings are passed over, so a
// half-built entry can be freed as well.
VOID FreeEntry(ARG_ENTRY *Entry) {
  if (Entry->OptionWord != nullptr) {
    FreePool(Entry->OptionWord);
  }
  if (Entry->Text != nullptr) {
    FreePool(Entry->Text);
  }
  FreePool(Entry);
}

ARG_ENTRY *NewEntry(const CHAR16 *OptionWord, OPTION_KIND Kind, const CHAR16 *Text,
                    UINTN Position) {
  // The zeroed allocation matters: if a copy fails below, FreeEntry must see null in the string
  // fields not yet set.
  ARG_ENTRY *Entry = static_cast<ARG_ENTRY *>(AllocateZeroPool(sizeof(ARG_ENTRY)));
  if (Entry == nullptr) {
    return nullptr;
  }
  Entry->Kind = Kind;
  Entry->Position = Position;
  if (OptionWord != nullptr && (Entry->OptionWord = CopyString(OptionWord)) == nullptr) {
    FreeEntry(Entry);
    return nullptr;
  }
  if (Text != nullptr && (Entry->Text = CopyString(Text)) == nullptr) {
    FreeEntry(Entry);
    return nullptr;
  }
  return Entry;
}

// Appends Value to the entry's text, one space after an earlier value.
EFI_STATUS AppendValue(ARG_ENTRY *Entry, const CHAR16 *Value) {
  if (Entry->Text == nullptr) {
    Entry->Text = CopyString(Value);
    return Entry->Text != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  UINTN OldLength = StrLen(Entry->Text);
  UINTN ValueLength = StrLen(Value);
  // The two extra characters are the space and the terminator: joining "ab" and "cde" takes 2 + 1
  // + 3 + 1 = 7. The old text is freed only after the join, so a failed allocation leaves the
  // entry as it was.
  CHAR16 *Joined =
      static_cast<CHAR16 *>(AllocatePool((OldLength + 1 + ValueLength + 1) * sizeof(CHAR16)));
  if (Joined == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Joined, Entry->Text, OldLength * sizeof(CHAR16));
  Joined[OldLength] = u' ';
  CopyMem(Joined + OldLength + 1, Value, (ValueLength + 1) * sizeof(CHAR16));
  FreePool(Entry->Text);
  Entry->Text = Joined;
  return EFI_SUCCESS;
}

// The count decides whether the parser holds an option back as pending; 0 means it is complete as
// soon as it is seen.
UINTN ValuesExpected(OPTION_KIND Kind) {
  switch (Kind) {
    case OneValue:
    case ClockValue:
      return 1;
    case TwoValues:
      return 2;
    case AllValues:
      return kUnlimitedValues;
    default:
      return 0;
  }
}

// The entry whose option word Name names, newest first; for a prefix option Name is a prefix.
const ARG_ENTRY *FindOption(const ARG_LIST *List, const CHAR16 *Name) {
  if (List == nullptr || Name == nullptr) {
    return nullptr;
  }
  for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    const ARG_ENTRY *Entry = BASE_CR(Link, ARG_ENTRY, Link);
    if (Entry->OptionWord == nullptr) {
      continue;
    }
    // Entries keep the word as typed, so a prefix option such as "-n42" is found by "-n", while
    // other kinds must match in full.
    BOOLEAN Match = Entry->Kind == PrefixOption ? StartsWithNoCase(Entry->OptionWord, Name)
                                                : EqualNoCase(Entry->OptionWord, Name);
    if (Match) {
      return Entry;
    }
  }
  return nullptr;
}

}  // namespace

// With NumbersAllowed, "-5" and "+0x1F" count as plain arguments, but "/5" stays option-like
// because a slash is no sign. A lone "-" is option-like too, since the number tests need a digit.
BOOLEAN IsOptionLike(const CHAR16 *Argument, BOOLEAN NumbersAllowed, BOOLEAN TimeNumbers) {
  if (Argument == nullptr) {
    return FALSE;
  }
  CHAR16 First = Argument[0];
  if (First != u'/' && First != u'-' && First != u'+') {
    return FALSE;
  }
  if (NumbersAllowed && First != u'/') {
    const CHAR16 *Rest = Argument + 1;
    if (IsDecimalOrTime(Rest, TimeNumbers) || IsHexNumber(Rest)) {
      return FALSE;
    }
  }
  return TRUE;
}

// Kind is written only on a match. The first matching row wins, so a prefix row placed before a
// longer name that starts with it hides that name.
BOOLEAN LookUpOption(const CHAR16 *Argument, const OPTION_SPEC *Table, OPTION_KIND *Kind) {
  if (Argument == nullptr) {
    return FALSE;
  }
  for (const OPTION_SPEC &BuiltIn : kBuiltInOptions) {
    if (StrCmp(Argument, BuiltIn.Name) == 0) {
      *Kind = BuiltIn.Kind;
      return TRUE;
    }
  }
  for (const OPTION_SPEC *Row = Table; Row != nullptr && Row->Name != nullptr; Row++) {
    BOOLEAN Match;
    if (Row->Kind == PrefixOption) {
      Match = StartsWithExact(Argument, Row->Name) || StartsWithNoCase(Argument, Row->Name);
    } else {
      Match = EqualNoCase(Argument, Row->Name);
    }
    if (Match) {
      *Kind = Row->Kind;
      return TRUE;
    }
  }
  return FALSE;
}

// Sorts each argument into an option, a value of the pending option or a positional. An empty
// vector succeeds with a null list, which the queries and ReleaseArgumentList accept. On failure
// the list stays null; on success the caller releases it.
EFI_STATUS ParseArgumentVector(const OPTION_SPEC *Table, CHAR16 *const *Argv, UINTN Argc,
                               ARG_LIST **List, CHAR16 **OffendingArgument, BOOLEAN AutoPageBreak,
                               BOOLEAN NumbersAllowed) {
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *List = nullptr;
  if (OffendingArgument != nullptr) {
    *OffendingArgument = nullptr;
  }
  if (Argv == nullptr || Argc == 0) {
    return EFI_SUCCESS;
  }
  LocateCollation();

  ARG_LIST *Head = static_cast<ARG_LIST *>(AllocatePool(sizeof(ARG_LIST)));
  if (Head == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitializeListHead(Head);

  EFI_STATUS Status = EFI_SUCCESS;
  // The option still collecting values. It is not linked into the list until complete, so until
  // then this pointer is its sole owner.
  ARG_ENTRY *Pending = nullptr;
  UINTN ValuesLeft = 0;
  UINTN NextPosition = 0;

  for (UINTN Index = 0; Index < Argc && Status == EFI_SUCCESS; Index++) {
    const CHAR16 *Argument = Argv[Index];
    if (Argument == nullptr) {
      continue;
    }
    OPTION_KIND Kind;
    if (LookUpOption(Argument, Table, &Kind)) {
      // A new option ends the pending one even if values are short: in "-f -d x", -f is listed
      // with a null text and x goes to -d.
      if (Pending != nullptr) {
        InsertHeadList(Head, &Pending->Link);
        Pending = nullptr;
      }
      ARG_ENTRY *Entry = NewEntry(Argument, Kind, nullptr, ARG_NO_POSITION);
      if (Entry == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      ValuesLeft = ValuesExpected(Kind);
      if (ValuesLeft != 0) {
        Pending = Entry;
      } else {
        InsertHeadList(Head, &Entry->Link);
      }
      continue;
    }

    // Colon groups count as numbers only while a ClockValue option is waiting, so "-12:30" can be
    // its value when numbers are allowed.
    BOOLEAN TimeNumbers = Pending != nullptr && Pending->Kind == ClockValue;
    BOOLEAN OptionLike = IsOptionLike(Argument, NumbersAllowed, TimeNumbers);
    // Tested before the pending option gets the argument, so an unknown option is refused rather
    // than taken as a value.
    if (OptionLike) {
      Status = EFI_VOLUME_CORRUPTED;
      if (OffendingArgument != nullptr) {
        *OffendingArgument = CopyString(Argument);
        // Without its copy the caller could not name the argument: that is out of memory.
        if (*OffendingArgument == nullptr) {
          Status = EFI_OUT_OF_RESOURCES;
        }
      }
      break;
    }
    if (Pending == nullptr) {
      const CHAR16 *Text = Argument;
      // A caret lets a positional start with an option character: "^-x" is stored as "-x". Before
      // any other character the caret is kept.
      if (Text[0] == u'^' && (Text[1] == u'-' || Text[1] == u'/' || Text[1] == u'+')) {
        Text++;
      }
      ARG_ENTRY *Entry = NewEntry(nullptr, Positional, Text, NextPosition);
      if (Entry == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      // Only positionals advance the number: in "loader -f rd kernel", loader gets 0 and kernel 1,
      // wherever the options stand.
      NextPosition++;
      InsertHeadList(Head, &Entry->Link);
      continue;
    }

    if (AppendValue(Pending, Argument) != EFI_SUCCESS) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // With TwoValues the count goes 2, 1, 0 and the entry is then listed with both values in one
    // text. The unlimited count is not decremented, so such an option collects until the next
    // option or the end.
    if (ValuesLeft != kUnlimitedValues && --ValuesLeft == 0) {
      InsertHeadList(Head, &Pending->Link);
      Pending = nullptr;
    }
  }

  // An option still waiting at the end is accepted with the values it has. After an error it must
  // be freed here, because releasing the list reaches linked entries only.
  if (Pending != nullptr) {
    if (Status == EFI_SUCCESS) {
      InsertHeadList(Head, &Pending->Link);
    } else {
      FreeEntry(Pending);
    }
  }
  if (Status != EFI_SUCCESS) {
    ReleaseArgumentList(Head);
    return Status;
  }
  // Done only after the whole vector has parsed, so a refused command line leaves the shell's mode
  // alone.
  if (AutoPageBreak && HasOption(Head, u"-b")) {
    ShellLibraryEnablePageBreak();
  }
  *List = Head;
  return EFI_SUCCESS;
}

EFI_STATUS ParseArgumentList(const OPTION_SPEC *Table, ARG_LIST **List, CHAR16 **OffendingArgument,
                             BOOLEAN AutoPageBreak, BOOLEAN NumbersAllowed) {
  CHAR16 *const *Argv = nullptr;
  UINTN Argc = 0;
  if (!ShellLibraryGetArguments(&Argv, &Argc)) {
    // Without shell arguments the parse gets an empty vector and succeeds with a null list.
    Argv = nullptr;
    Argc = 0;
  }
  return ParseArgumentVector(Table, Argv, Argc, List, OffendingArgument, AutoPageBreak,
                             NumbersAllowed);
}

BOOLEAN HasOption(const ARG_LIST *List, const CHAR16 *Name) {
  return FindOption(List, Name) != nullptr;
}

// The result points into the list entry, so it must be copied before ReleaseArgumentList. Entries
// go in at the head, so of a repeated option the last one given answers: "-c a -c b" yields b.
const CHAR16 *OptionValue(const ARG_LIST *List, const CHAR16 *Name) {
  const ARG_ENTRY *Entry = FindOption(List, Name);
  if (Entry == nullptr) {
    return nullptr;
  }
  if (Entry->Kind == PrefixOption) {
    // The value of a prefix option is the rest of its own word: "-n42" asked for as "-n" gives
    // "42".
    return Entry->OptionWord + StrLen(Name);
  }
  return Entry->Text;
}

const CHAR16 *PositionalValue(const ARG_LIST *List, UINTN Position) {
  if (List == nullptr) {
    return nullptr;
  }
  for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    const ARG_ENTRY *Entry = BASE_CR(Link, ARG_ENTRY, Link);
    // Options carry a null text or their values, so a null option word is what marks a positional,
    // here and in PositionalCount.
    if (Entry->OptionWord == nullptr && Entry->Position == Position) {
      return Entry->Text;
    }
  }
  return nullptr;
}

UINTN PositionalCount(const ARG_LIST *List) {
  UINTN Count = 0;
  if (List == nullptr) {
    return 0;
  }
  for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    if (BASE_CR(Link, ARG_ENTRY, Link)->OptionWord == nullptr) {
      Count++;
    }
  }
  return Count;
}

// Frees the entries with their strings and then the head, which is a pool allocation too; pointers
// returned by the value queries end here.
VOID ReleaseArgumentList(ARG_LIST *List) {
  if (List == nullptr) {
    return;
  }
  while (!IsListEmpty(List)) {
    LIST_ENTRY *Link = List->ForwardLink;
    // Unlinking comes first, because the link lies inside the entry that is freed next.
    RemoveEntryList(Link);
    FreeEntry(BASE_CR(Link, ARG_ENTRY, Link));
  }
  FreePool(List);
}
