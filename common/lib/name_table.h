// Name tables of the component-name protocols: rows of (language list, name), looked up by an
// ISO 639-2 code ("eng") or an RFC 4646 tag ("en") among the languages a protocol declares, and
// grown one name at a time. Relies on the pool.
#pragma once

#include "uefi/base.h"

// One row; a table ends with a row whose Language is none. Language lists the codes the name
// is for, separated by ';' ("eng;en").
struct NAME_TABLE_ROW {
  const CHAR8 *Language;
  CHAR16 *Name;
};

// Whether Language is one of SupportedLanguages: three-letter codes run together ("engfra")
// when Iso639, else tags separated by ';' ("en;fr"). Letters match in either case.
BOOLEAN NameTableLanguageSupported(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                   BOOLEAN Iso639);

// The name of the first row for Language (not copied). EFI_INVALID_PARAMETER without Language
// or Name; EFI_UNSUPPORTED without a table, for a language that is not supported or has no row.
EFI_STATUS NameTableLookup(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                           const NAME_TABLE_ROW *Table, CHAR16 **Name, BOOLEAN Iso639);

// Adds a row holding a pool copy of Name for Language to *Table (none: a new table).
// EFI_INVALID_PARAMETER without an argument, EFI_UNSUPPORTED for a language that is not
// supported, EFI_ALREADY_STARTED when the language has a row, EFI_OUT_OF_RESOURCES (the table
// stays as it was).
EFI_STATUS NameTableAdd(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                        NAME_TABLE_ROW **Table, const CHAR16 *Name, BOOLEAN Iso639);

// Frees a table made by NameTableAdd with every language and name in it; none is accepted.
VOID NameTableFree(NAME_TABLE_ROW *Table);
