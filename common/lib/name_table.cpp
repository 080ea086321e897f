// The name tables of name_table.h. Every row of a table made by NameTableAdd owns a pool copy
// of its language and name; constant tables are only looked up. Relies on the pool and the
// string routines.
#include "common/lib/name_table.h"

#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"

namespace {

// Whether the Length characters at Code are Language exactly, letters in either case.
BOOLEAN CodeIs(const CHAR8 *Code, UINTN Length, const CHAR8 *Language) {
  // Code usually points into a longer list, with no terminator after Length characters, so the
  // lengths are compared first. That keeps "en" from matching "eng" and keeps Language[I] below
  // inside its string.
  if (AsciiStrLen(Language) != Length) {
    return FALSE;
  }
  for (UINTN I = 0; I < Length; I++) {
    if (AsciiCharToUpper(Code[I]) != AsciiCharToUpper(Language[I])) {
      return FALSE;
    }
  }
  return TRUE;
}

// Whether Language is one of the ';'-separated codes of List.
BOOLEAN ListHas(const CHAR8 *List, const CHAR8 *Language) {
  while (*List != '\0') {
    UINTN Length = 0;
    while (List[Length] != '\0' && List[Length] != ';') {
      Length++;
    }
    if (CodeIs(List, Length, Language)) {
      return TRUE;
    }
    List += Length;
    // Stepping over ';' only when it is there leaves List on the terminator after the last code,
    // which ends the outer loop. "eng;en" is tried as 3 characters, then as 2.
    if (*List == ';') {
      List++;
    }
  }
  return FALSE;
}

// Counts the rows before the terminating one; a null table counts as empty, which lets
// NameTableAdd start from nothing.
UINTN RowCount(const NAME_TABLE_ROW *Table) {
  UINTN Count = 0;
  while (Table != nullptr && Table[Count].Language != nullptr) {
    Count++;
  }
  return Count;
}

}  // namespace

BOOLEAN NameTableLanguageSupported(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                   BOOLEAN Iso639) {
  if (Language == nullptr || SupportedLanguages == nullptr) {
    return FALSE;
  }
  if (!Iso639) {
    return ListHas(SupportedLanguages, Language);
  }
  // Moves three characters at a time, so a match starts only on a code boundary: "engfra" yields
  // "eng" and "fra", not "ngf". A tail shorter than three characters ends the search.
  for (const CHAR8 *Code = SupportedLanguages; AsciiStrnLenS(Code, 3) == 3; Code += 3) {
    if (CodeIs(Code, 3, Language)) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS NameTableLookup(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                           const NAME_TABLE_ROW *Table, CHAR16 **Name, BOOLEAN Iso639) {
  if (Language == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Table == nullptr || !NameTableLanguageSupported(Language, SupportedLanguages, Iso639)) {
    return EFI_UNSUPPORTED;
  }
  for (; Table->Language != nullptr; Table++) {
    if (ListHas(Table->Language, Language)) {
      *Name = Table->Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS NameTableAdd(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                        NAME_TABLE_ROW **Table, const CHAR16 *Name, BOOLEAN Iso639) {
  if (Language == nullptr || SupportedLanguages == nullptr || Table == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!NameTableLanguageSupported(Language, SupportedLanguages, Iso639)) {
    return EFI_UNSUPPORTED;
  }
  UINTN Count = RowCount(*Table);
  for (UINTN I = 0; I < Count; I++) {
    // Letter case is ignored here too, so adding "EN" after "en" is refused.
    if (ListHas((*Table)[I].Language, Language)) {
      return EFI_ALREADY_STARTED;
    }
  }

  // Two rows more than Count: the new one and the terminator, which is already in place because
  // the memory is zeroed. With Count 2, rows 0 and 1 are copied, row 2 is filled and row 3 ends
  // the table.
  NAME_TABLE_ROW *Grown = (NAME_TABLE_ROW *)AllocateZeroPool((Count + 2) * sizeof(NAME_TABLE_ROW));
  CHAR8 *LanguageCopy = (CHAR8 *)AllocateCopyPool(AsciiStrSize(Language), Language);
  CHAR16 *NameCopy = (CHAR16 *)AllocateCopyPool(StrSize(Name), Name);
  // All three allocations are checked together before *Table is touched; FreePool ignores those
  // that are null.
  if (Grown == nullptr || LanguageCopy == nullptr || NameCopy == nullptr) {
    FreePool(NameCopy);
    FreePool(LanguageCopy);
    FreePool(Grown);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Count > 0) {
    CopyMem(Grown, *Table, Count * sizeof(NAME_TABLE_ROW));
  }
  Grown[Count].Language = LanguageCopy;
  Grown[Count].Name = NameCopy;
  // Only the old array is freed, since its strings now belong to Grown. The array must therefore
  // come from the pool, never from a constant table.
  FreePool(*Table);
  *Table = Grown;
  return EFI_SUCCESS;
}

VOID NameTableFree(NAME_TABLE_ROW *Table) {
  for (UINTN I = 0; Table != nullptr && Table[I].Language != nullptr; I++) {
    FreePool((VOID *)Table[I].Language);
    FreePool(Table[I].Name);
  }
  // The array goes last because the loop reads the string pointers out of it.
  FreePool(Table);
}
