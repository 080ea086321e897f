// The HII string service: strings read from the string packages of a registered list, block by
// block (UCS-2 strings, skips, duplicates, extended and font blocks), and the list's languages.
// Every read stays inside the package it walks: the lists are other images' bytes. Relies on
// the database's list lookup and common/lib.
#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "common/lib/strings.h"
#include "platform/drivers/hii/hii_database.h"

namespace {

// Offsets inside a string package header and inside the blocks, fixed by the package format.
constexpr UINT32 kLanguageOffset = OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language);
constexpr UINT32 kStringInfoMinimum = kLanguageOffset + 1;
// A duplicate may name another duplicate; a chain longer than this is taken as a loop.
constexpr UINT32 kDuplicateHops = 8;

struct STRING_PACKAGE {
  const UINT8 *Bytes;
  UINT32 Length;
  const CHAR8 *Language;  // inside Bytes, NUL-terminated within the header
};

// What the walk found for the id asked: a UCS-2 text (unaligned, Characters long, NUL not
// counted), another id it duplicates, or nothing.
struct STRING_HIT {
  const UINT8 *Text;
  UINTN Characters;
  EFI_STRING_ID DuplicateOf;
};

UINT16 Read16(const UINT8 *At) {
  UINT16 Value;
  CopyMem(&Value, At, sizeof(Value));
  return Value;
}

UINT32 Read32(const UINT8 *At) {
  UINT32 Value;
  CopyMem(&Value, At, sizeof(Value));
  return Value;
}

VOID RefuseBlock() {
  HiiRefusals()->MalformedBlock++;
  DEBUG_MSG(DEBUG_LEVEL_INFO, "HII: refused: a string block runs past its package\n");
}

// The length in characters of the UCS-2 text at Text, NUL excluded, if its NUL lies before End.
BOOLEAN MeasureUcs2(const UINT8 *Text, const UINT8 *End, UINTN *Characters) {
  UINTN Count = 0;
  while (End - Text >= 2) {
    if (Read16(Text) == 0) {
      *Characters = Count;
      return TRUE;
    }
    Text += 2;
    Count++;
  }
  return FALSE;
}

// The same for SCSU (byte) text.
BOOLEAN MeasureBytes(const UINT8 *Text, const UINT8 *End, UINTN *Bytes) {
  const VOID *Nul = ScanMem8(Text, static_cast<UINTN>(End - Text), 0);
  if (Nul == nullptr) {
    return FALSE;
  }
  *Bytes = static_cast<UINTN>(static_cast<const UINT8 *>(Nul) - Text);
  return TRUE;
}

// Steps over Count texts starting at *Cursor; a text that is Id's is reported in Hit.
// *Current is the id of the first text and advances by Count. FALSE when a text runs past End.
BOOLEAN WalkTexts(const UINT8 **Cursor, const UINT8 *End, UINT32 Count, BOOLEAN Wide,
                  EFI_STRING_ID Id, UINT32 *Current, STRING_HIT *Hit, BOOLEAN *Found) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINTN Units = 0;
    if (Wide ? !MeasureUcs2(*Cursor, End, &Units) : !MeasureBytes(*Cursor, End, &Units)) {
      return FALSE;
    }
    if (*Current == Id) {
      *Found = TRUE;
      Hit->Text = Wide ? *Cursor : nullptr;  // compressed texts are not offered
      Hit->Characters = Units;
      return TRUE;
    }
    *Cursor += (Units + 1) * (Wide ? 2 : 1);
    (*Current)++;
  }
  return TRUE;
}

// Finds Id in the blocks of Package. EFI_NOT_FOUND when the blocks end before it.
EFI_STATUS FindInPackage(const STRING_PACKAGE &Package, EFI_STRING_ID Id, STRING_HIT *Hit) {
  EFI_HII_STRING_PACKAGE_HDR Header;
  CopyMem(&Header, Package.Bytes, kLanguageOffset);
  const UINT8 *Cursor = Package.Bytes + Header.StringInfoOffset;
  const UINT8 *End = Package.Bytes + Package.Length;
  UINT32 Current = 1;
  *Hit = STRING_HIT{};
  while (Cursor < End && Current <= Id) {
    UINT8 Type = *Cursor;
    UINTN Left = static_cast<UINTN>(End - Cursor);
    BOOLEAN Found = FALSE;
    BOOLEAN Whole = TRUE;
    switch (Type) {
      case EFI_HII_SIBT_END:
        return EFI_NOT_FOUND;
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_SCSU:
        Cursor += 1;
        Whole =
            WalkTexts(&Cursor, End, 1, Type == EFI_HII_SIBT_STRING_UCS2, Id, &Current, Hit, &Found);
        break;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        Whole = Left >= 2;
        if (Whole) {
          Cursor += 2;
          Whole = WalkTexts(&Cursor, End, 1, Type == EFI_HII_SIBT_STRING_UCS2_FONT, Id, &Current,
                            Hit, &Found);
        }
        break;
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_SCSU:
        Whole = Left >= 3;
        if (Whole) {
          UINT16 Count = Read16(Cursor + 1);
          Cursor += 3;
          Whole = WalkTexts(&Cursor, End, Count, Type == EFI_HII_SIBT_STRINGS_UCS2, Id, &Current,
                            Hit, &Found);
        }
        break;
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        Whole = Left >= 4;
        if (Whole) {
          UINT16 Count = Read16(Cursor + 2);
          Cursor += 4;
          Whole = WalkTexts(&Cursor, End, Count, Type == EFI_HII_SIBT_STRINGS_UCS2_FONT, Id,
                            &Current, Hit, &Found);
        }
        break;
      case EFI_HII_SIBT_DUPLICATE:
        Whole = Left >= 3;
        if (Whole && Current == Id) {
          Hit->DuplicateOf = Read16(Cursor + 1);
          return EFI_SUCCESS;
        }
        Cursor += Whole ? 3 : 0;
        Current++;
        break;
      case EFI_HII_SIBT_SKIP1:
        Whole = Left >= 2;
        Current += Whole ? Cursor[1] : 0;
        Cursor += Whole ? 2 : 0;
        break;
      case EFI_HII_SIBT_SKIP2:
        Whole = Left >= 3;
        Current += Whole ? Read16(Cursor + 1) : 0;
        Cursor += Whole ? 3 : 0;
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        UINT32 Length = 0;
        if (Type == EFI_HII_SIBT_EXT1) {
          Whole = Left >= 3;
          Length = Whole ? Cursor[2] : 0;
        } else if (Type == EFI_HII_SIBT_EXT2) {
          Whole = Left >= 4;
          Length = Whole ? Read16(Cursor + 2) : 0;
        } else {
          Whole = Left >= 6;
          Length = Whole ? Read32(Cursor + 2) : 0;
        }
        // A block must at least cover its own header, or the walk would never move.
        Whole = Whole && Length >= 3 && Length <= Left;
        Cursor += Whole ? Length : 0;
        break;
      }
      default:
        Whole = FALSE;
        break;
    }
    if (!Whole) {
      RefuseBlock();
      return EFI_NOT_FOUND;
    }
    if (Found) {
      return Hit->Text != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
  }
  return EFI_NOT_FOUND;
}

BOOLEAN SameLanguage(const CHAR8 *Left, const CHAR8 *Right) {
  while (*Left != 0 && AsciiCharToUpper(*Left) == AsciiCharToUpper(*Right)) {
    Left++;
    Right++;
  }
  return *Left == 0 && *Right == 0 ? TRUE : FALSE;
}

// The string package after *Offset in List (advancing *Offset past it); FALSE when none is left.
// The list's package lengths were checked when it was registered; a string package whose own
// header does not fit it is passed over.
BOOLEAN NextStringPackage(const EFI_HII_PACKAGE_LIST_HEADER *List, UINT32 *Offset,
                          STRING_PACKAGE *Package) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(List);
  while (*Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= List->PackageLength) {
    EFI_HII_PACKAGE_HEADER Header;
    CopyMem(&Header, Bytes + *Offset, sizeof(Header));
    const UINT8 *Start = Bytes + *Offset;
    *Offset += Header.Length;
    if (Header.Type == EFI_HII_PACKAGE_END || Header.Length == 0) {
      return FALSE;
    }
    if (Header.Type != EFI_HII_PACKAGE_STRINGS || Header.Length < kStringInfoMinimum) {
      continue;
    }
    EFI_HII_STRING_PACKAGE_HDR Fixed;
    CopyMem(&Fixed, Start, kLanguageOffset);
    if (Fixed.HdrSize < kStringInfoMinimum || Fixed.HdrSize > Header.Length ||
        Fixed.StringInfoOffset < Fixed.HdrSize || Fixed.StringInfoOffset > Header.Length ||
        ScanMem8(Start + kLanguageOffset, Fixed.HdrSize - kLanguageOffset, 0) == nullptr) {
      HiiRefusals()->MalformedBlock++;
      DEBUG_MSG(DEBUG_LEVEL_INFO, "HII: refused: a string package header out of its bounds\n");
      continue;
    }
    Package->Bytes = Start;
    Package->Length = Header.Length;
    Package->Language = reinterpret_cast<const CHAR8 *>(Start + kLanguageOffset);
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *,
                            const CHAR8 *, const CHAR16 *, const EFI_STRING,
                            const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                            EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                            UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  if (This == nullptr || Language == nullptr || StringSize == nullptr ||
      (String == nullptr && *StringSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_HII_PACKAGE_LIST_HEADER *List = HiiFindPackageList(PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (StringFontInfo != nullptr) {
    *StringFontInfo = nullptr;  // no font information is kept
  }
  UINT32 Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  STRING_PACKAGE Package;
  BOOLEAN Have = FALSE;
  while (NextStringPackage(List, &Offset, &Package)) {
    if (SameLanguage(Package.Language, Language)) {
      Have = TRUE;
      break;
    }
  }
  if (!Have) {
    return EFI_INVALID_LANGUAGE;
  }
  STRING_HIT Hit{};
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_STRING_ID Id = StringId;
  for (UINT32 Hop = 0; Id != 0 && Hop <= kDuplicateHops; Hop++) {
    Status = FindInPackage(Package, Id, &Hit);
    if (EFI_ERROR(Status) || Hit.DuplicateOf == 0) {
      break;
    }
    Id = Hit.DuplicateOf;
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status) || Hit.Text == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  UINTN Needed = (Hit.Characters + 1) * sizeof(CHAR16);
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(String, Hit.Text, Hit.Characters * sizeof(CHAR16));
  String[Hit.Characters] = 0;
  *StringSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID,
                            const CHAR8 *, const EFI_STRING, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}

// "en-US;fr-FR": the languages of the list's string packages in their order.
EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                               CHAR8 *Languages, UINTN *LanguagesSize) {
  if (This == nullptr || LanguagesSize == nullptr ||
      (Languages == nullptr && *LanguagesSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_HII_PACKAGE_LIST_HEADER *List = HiiFindPackageList(PackageList);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = 1;
  UINT32 Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  STRING_PACKAGE Package;
  while (NextStringPackage(List, &Offset, &Package)) {
    Needed += AsciiStrLen(Package.Language) + (Needed > 1 ? 1 : 0);
  }
  if (*LanguagesSize < Needed) {
    *LanguagesSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Used = 0;
  Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (NextStringPackage(List, &Offset, &Package)) {
    if (Used != 0) {
      Languages[Used++] = ';';
    }
    UINTN Length = AsciiStrLen(Package.Language);
    CopyMem(Languages + Used, Package.Language, Length);
    Used += Length;
  }
  Languages[Used] = 0;
  *LanguagesSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE,
                                        const CHAR8 *, CHAR8 *, UINTN *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_HII_STRING_PROTOCOL gPlatformHiiString = {
    .NewString = NewString,
    .GetString = GetString,
    .SetString = SetString,
    .GetLanguages = GetLanguages,
    .GetSecondaryLanguages = GetSecondaryLanguages,
};
