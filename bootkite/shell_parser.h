// Sorting a shell argument vector into options, option values and positional arguments against
// an option table, and the queries on the result. Relies on the shell library (argument source,
// page-break mode) and on EFI_UNICODE_COLLATION2_PROTOCOL for every case-blind comparison.
#pragma once

#include "common/lib/list.h"
#include "uefi/base.h"

enum OPTION_KIND : UINT32 {
  FlagOnly = 0,
  OneValue = 1,
  Positional = 2,
  PrefixOption = 3,
  TwoValues = 4,
  AllValues = 5,
  ClockValue = 6,
};

// One row of an option table; a table ends with a row whose Name is NULL.
struct OPTION_SPEC {
  const CHAR16 *Name;
  OPTION_KIND Kind;
};

// One parsed argument. Every string and the record itself are pool allocations owned by the list
// the record is linked into.
struct ARG_ENTRY {
  LIST_ENTRY Link;
  CHAR16 *OptionWord;  // the option as written; NULL for a positional argument
  OPTION_KIND Kind;    // Positional for positional arguments
  CHAR16 *Text;        // value(s) of an option or the positional argument; NULL: no value came
  UINTN Position;      // 0, 1, ... for positional arguments; ARG_NO_POSITION for options
};

#define ARG_NO_POSITION (~(UINTN)0)

// The result list: a pool-allocated sentinel head with ARG_ENTRY records, newest first. A NULL
// list (no arguments at all) is valid for every query.
typedef LIST_ENTRY ARG_LIST;

// Parses the argument vector the shell gave this image (EFI_SHELL_PARAMETERS_PROTOCOL, else the
// older shell interface; see shell_library.h). On success *List is the caller's to release with
// ReleaseArgumentList (NULL when there were no arguments). On EFI_VOLUME_CORRUPTED, when
// OffendingArgument is not NULL, *OffendingArgument is a pool copy of the option-like argument
// the table does not know, owned by the caller. On any error *List is NULL.
EFI_STATUS ParseArgumentList(const OPTION_SPEC *Table, ARG_LIST **List, CHAR16 **OffendingArgument,
                             BOOLEAN AutoPageBreak, BOOLEAN NumbersAllowed);

// The same over an explicit vector (NULL entries are skipped). ParseArgumentList is this with
// the shell's vector; it is public so that callers with a vector of their own can use it.
EFI_STATUS ParseArgumentVector(const OPTION_SPEC *Table, CHAR16 *const *Argv, UINTN Argc,
                               ARG_LIST **List, CHAR16 **OffendingArgument, BOOLEAN AutoPageBreak,
                               BOOLEAN NumbersAllowed);

BOOLEAN HasOption(const ARG_LIST *List, const CHAR16 *Name);

// The value of the newest occurrence of Name (for a prefix option the text after the prefix), or
// NULL. The text stays owned by the list.
const CHAR16 *OptionValue(const ARG_LIST *List, const CHAR16 *Name);

// The positional argument at Position (0 is Argv[0]), or NULL; owned by the list.
const CHAR16 *PositionalValue(const ARG_LIST *List, UINTN Position);

// The number of positional arguments, Argv[0] included.
UINTN PositionalCount(const ARG_LIST *List);

VOID ReleaseArgumentList(ARG_LIST *List);

// '/', '-' or '+' first, unless numbers are allowed and the rest is a decimal number, a
// hexadecimal number written 0x..., or (with TimeNumbers) a time such as 12:30 or 1:02:03.
BOOLEAN IsOptionLike(const CHAR16 *Argument, BOOLEAN NumbersAllowed, BOOLEAN TimeNumbers);

// Finds the kind of Argument in Table; "-?" and "-b" are always known as FlagOnly.
BOOLEAN LookUpOption(const CHAR16 *Argument, const OPTION_SPEC *Table, OPTION_KIND *Kind);
