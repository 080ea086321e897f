// EFI_UNICODE_COLLATION2_PROTOCOL for Latin-1: case folding covers ASCII and the Latin-1
// letters (ÿ pairs with U+0178); characters beyond are compared as they stand. Relies on boot
// services for installation only.
#include "platform/drivers/unicode_collation.h"

#include "common/lib/globals.h"

namespace {

CHAR16 ToUpper(CHAR16 Char) {
  if (Char >= u'a' && Char <= u'z') {
    return static_cast<CHAR16>(Char - 0x20);
  }
  if (Char >= 0xE0 && Char <= 0xFE && Char != 0xF7) {
    return static_cast<CHAR16>(Char - 0x20);
  }
  if (Char == 0xFF) {
    return 0x178;
  }
  return Char;
}

CHAR16 ToLower(CHAR16 Char) {
  if (Char >= u'A' && Char <= u'Z') {
    return static_cast<CHAR16>(Char + 0x20);
  }
  if (Char >= 0xC0 && Char <= 0xDE && Char != 0xD7) {
    return static_cast<CHAR16>(Char + 0x20);
  }
  if (Char == 0x178) {
    return 0xFF;
  }
  return Char;
}

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION2_PROTOCOL *This, CHAR16 *Left, CHAR16 *Right) {
  while (*Left != 0 && ToUpper(*Left) == ToUpper(*Right)) {
    Left++;
    Right++;
  }
  return static_cast<INTN>(ToUpper(*Left)) - static_cast<INTN>(ToUpper(*Right));
}

// Matches one character against a "[...]" set starting after the '['; *Pattern is left after
// the closing ']'. A set without a closing bracket matches nothing.
BOOLEAN MatchSet(CHAR16 Char, const CHAR16 **Pattern) {
  const CHAR16 *Cursor = *Pattern;
  BOOLEAN Found = FALSE;
  CHAR16 Folded = ToUpper(Char);
  while (*Cursor != 0 && *Cursor != u']') {
    CHAR16 Low = ToUpper(*Cursor);
    CHAR16 High = Low;
    if (Cursor[1] == u'-' && Cursor[2] != 0 && Cursor[2] != u']') {
      High = ToUpper(Cursor[2]);
      Cursor += 2;
    }
    if (Folded >= Low && Folded <= High) {
      Found = TRUE;
    }
    Cursor++;
  }
  if (*Cursor != u']') {
    return FALSE;
  }
  *Pattern = Cursor + 1;
  return Found;
}

// '*' any run of characters, '?' one character, "[a-z...]" one character of a set; the rest
// compares without regard to case. Backtracks to the last '*' only, which is enough because a
// later '*' can absorb anything an earlier one could.
BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION2_PROTOCOL *This, CHAR16 *String, CHAR16 *Pattern) {
  const CHAR16 *Text = String;
  const CHAR16 *Cursor = Pattern;
  const CHAR16 *StarPattern = nullptr;
  const CHAR16 *StarText = nullptr;
  while (*Text != 0) {
    BOOLEAN Advanced = FALSE;
    if (*Cursor == u'*') {
      StarPattern = ++Cursor;
      StarText = Text;
      continue;
    }
    if (*Cursor == u'?') {
      Cursor++;
      Advanced = TRUE;
    } else if (*Cursor == u'[') {
      const CHAR16 *After = Cursor + 1;
      if (MatchSet(*Text, &After)) {
        Cursor = After;
        Advanced = TRUE;
      }
    } else if (*Cursor != 0 && ToUpper(*Cursor) == ToUpper(*Text)) {
      Cursor++;
      Advanced = TRUE;
    }
    if (Advanced) {
      Text++;
      continue;
    }
    if (StarPattern == nullptr) {
      return FALSE;
    }
    Cursor = StarPattern;
    Text = ++StarText;
  }
  while (*Cursor == u'*') {
    Cursor++;
  }
  return *Cursor == 0;
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION2_PROTOCOL *This, CHAR16 *String) {
  for (; *String != 0; String++) {
    *String = ToLower(*String);
  }
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION2_PROTOCOL *This, CHAR16 *String) {
  for (; *String != 0; String++) {
    *String = ToUpper(*String);
  }
}

// FAT names are in the OEM code page; ours is Latin-1, so a byte is the character of that value.
VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION2_PROTOCOL *This, UINTN FatSize, CHAR8 *Fat,
                     CHAR16 *String) {
  UINTN Index = 0;
  for (; Index < FatSize && Fat[Index] != 0; Index++) {
    String[Index] = static_cast<UINT8>(Fat[Index]);
  }
  String[Index] = 0;
}

BOOLEAN IsFatCharacter(CHAR16 Char) {
  if (Char < 0x20 || Char > 0xFF || Char == 0x7F) {
    return FALSE;
  }
  switch (Char) {
    case u'"':
    case u'*':
    case u'+':
    case u',':
    case u'/':
    case u':':
    case u';':
    case u'<':
    case u'=':
    case u'>':
    case u'?':
    case u'[':
    case u'\\':
    case u']':
    case u'|':
      return FALSE;
    default:
      return TRUE;
  }
}

// Upper-cases into the FAT buffer; characters FAT cannot hold become '_' and make the result
// TRUE. Periods and spaces are dropped (8.3 names carry neither). The buffer is filled up to
// FatSize bytes and NUL-padded when the text is shorter.
BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION2_PROTOCOL *This, CHAR16 *String, UINTN FatSize,
                        CHAR8 *Fat) {
  BOOLEAN Substituted = FALSE;
  UINTN Out = 0;
  for (; *String != 0 && Out < FatSize; String++) {
    if (*String == u'.' || *String == u' ') {
      continue;
    }
    CHAR16 Upper = ToUpper(*String);
    if (IsFatCharacter(Upper)) {
      Fat[Out++] = static_cast<CHAR8>(Upper);
    } else {
      Fat[Out++] = '_';
      Substituted = TRUE;
    }
  }
  for (; Out < FatSize; Out++) {
    Fat[Out] = 0;
  }
  return Substituted;
}

CHAR8 mSupportedLanguages[] = "en";

EFI_UNICODE_COLLATION2_PROTOCOL mCollation = {
    StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, mSupportedLanguages,
};

}  // namespace

EFI_UNICODE_COLLATION2_PROTOCOL *UnicodeCollationProtocol() {
  return &mCollation;
}

EFI_STATUS UnicodeCollationInstall(EFI_HANDLE *Handle) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return gBS->InstallProtocolInterface(Handle, &kEfiUnicodeCollationProtocol2Guid,
                                       EFI_NATIVE_INTERFACE, &mCollation);
}

EFI_STATUS UnicodeCollationUninstall(EFI_HANDLE Handle) {
  return gBS->UninstallProtocolInterface(Handle, &kEfiUnicodeCollationProtocol2Guid, &mCollation);
}
