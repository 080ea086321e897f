// EFI_UNICODE_COLLATION_PROTOCOL (ISO 639-2 languages) and EFI_UNICODE_COLLATION2_PROTOCOL
// (RFC 4646 languages): case-insensitive comparison, wildcard matching, case folding and FAT
// 8.3 name conversion. Both share one member layout. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

#define EFI_UNICODE_COLLATION_PROTOCOL_GUID \
  EFI_GUID_INIT(0x1d85cd7f, 0xf43d, 0x11d2, 0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
inline constexpr EFI_GUID kEfiUnicodeCollationProtocolGuid = EFI_UNICODE_COLLATION_PROTOCOL_GUID;

#define EFI_UNICODE_COLLATION_PROTOCOL2_GUID \
  EFI_GUID_INIT(0xa4c751fc, 0x23ae, 0x4c3e, 0x92, 0xe9, 0x49, 0x64, 0xcf, 0x63, 0xf3, 0x49)
inline constexpr EFI_GUID kEfiUnicodeCollationProtocol2Guid = EFI_UNICODE_COLLATION_PROTOCOL2_GUID;

struct EFI_UNICODE_COLLATION_PROTOCOL;

// Negative, zero or positive as Str1 sorts before, equal to or after Str2, ignoring case.
typedef INTN(EFIAPI *EFI_UNICODE_COLLATION_STRICOLL)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                     CHAR16 *Str1, CHAR16 *Str2);
// Pattern syntax: '*' any run, '?' any one character, "[abc]" / "[a-z]" a set; case ignored.
typedef BOOLEAN(EFIAPI *EFI_UNICODE_COLLATION_METAIMATCH)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                          CHAR16 *String, CHAR16 *Pattern);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_STRLWR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                   CHAR16 *Str);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_STRUPR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                   CHAR16 *Str);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_FATTOSTR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                     UINTN FatSize, CHAR8 *Fat, CHAR16 *String);
// TRUE when characters had to be substituted to make a valid FAT name.
typedef BOOLEAN(EFIAPI *EFI_UNICODE_COLLATION_STRTOFAT)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                        CHAR16 *String, UINTN FatSize, CHAR8 *Fat);

struct EFI_UNICODE_COLLATION_PROTOCOL {
  EFI_UNICODE_COLLATION_STRICOLL StriColl;
  EFI_UNICODE_COLLATION_METAIMATCH MetaiMatch;
  EFI_UNICODE_COLLATION_STRLWR StrLwr;
  EFI_UNICODE_COLLATION_STRUPR StrUpr;
  EFI_UNICODE_COLLATION_FATTOSTR FatToStr;
  EFI_UNICODE_COLLATION_STRTOFAT StrToFat;
  CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_UNICODE_COLLATION_PROTOCOL) == 56, "EFI_UNICODE_COLLATION_PROTOCOL");

// The second revision differs only in how SupportedLanguages is written ("en-US;fr").
typedef EFI_UNICODE_COLLATION_PROTOCOL EFI_UNICODE_COLLATION2_PROTOCOL;
#define EFI_UNICODE_COLLATION2_PROTOCOL_GUID EFI_UNICODE_COLLATION_PROTOCOL2_GUID
