// The C library routines that Debian's libfdt.a calls and the AArch64 build lacks (memcpy,
// memmove, memset and memcmp come from common/lib), and the stack-protector hooks it was
// compiled against. C linkage and the C library's behaviour; relies on common/debug.
#include "common/debug/debug.h"
#include "uefi/base.h"

namespace {

BOOLEAN IsSpace(CHAR8 C) {
  return C == ' ' || (C >= '\t' && C <= '\r');
}

// The value of C as a digit of any base up to 36, or 36 when it is none.
UINT32 DigitValue(CHAR8 C) {
  if (C >= '0' && C <= '9') {
    return static_cast<UINT32>(C - '0');
  }
  if (C >= 'a' && C <= 'z') {
    return static_cast<UINT32>(C - 'a' + 10);
  }
  if (C >= 'A' && C <= 'Z') {
    return static_cast<UINT32>(C - 'A' + 10);
  }
  return 36;
}

}  // namespace

extern "C" {

// The canary that stack-protected libfdt functions check on return. Fixed, because nothing in
// the loader can change it safely once a protected frame is live.
UINTN __stack_chk_guard = 0x2F8A5C1D93E7B460ull;

[[noreturn]] VOID __stack_chk_fail() {
  ReportAssertion(__FILE_NAME__, __LINE__, "stack protector: a stack frame was overwritten");
  for (;;) {
  }
}

VOID *memchr(const VOID *Buffer, INT32 Value, UINTN Length) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] == static_cast<UINT8>(Value)) {
      return const_cast<UINT8 *>(Bytes + Index);
    }
  }
  return nullptr;
}

UINTN strlen(const CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

UINTN strnlen(const CHAR8 *String, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

// The terminator counts as part of the string: strchr(S, 0) finds it.
CHAR8 *strchr(const CHAR8 *String, INT32 Character) {
  const CHAR8 Wanted = static_cast<CHAR8>(Character);
  for (;; String++) {
    if (*String == Wanted) {
      return const_cast<CHAR8 *>(String);
    }
    if (*String == '\0') {
      return nullptr;
    }
  }
}

CHAR8 *strrchr(const CHAR8 *String, INT32 Character) {
  const CHAR8 Wanted = static_cast<CHAR8>(Character);
  const CHAR8 *Last = nullptr;
  for (;; String++) {
    if (*String == Wanted) {
      Last = String;
    }
    if (*String == '\0') {
      return const_cast<CHAR8 *>(Last);
    }
  }
}

// As the C library's: leading space, an optional sign (a minus negates the result), base 0
// (prefix decides: 0x hexadecimal, 0 octal, else decimal) or 2..36; the largest value on
// overflow; End points after the last digit used, or at String when there was none.
UINT64 strtoul(const CHAR8 *String, CHAR8 **End, INT32 Base) {
  const CHAR8 *Cursor = String;
  UINT64 Value = 0;
  BOOLEAN Negative = FALSE;
  BOOLEAN Overflow = FALSE;
  BOOLEAN AnyDigit = FALSE;

  if (Base < 0 || Base == 1 || Base > 36) {
    if (End != nullptr) {
      *End = const_cast<CHAR8 *>(String);
    }
    return 0;
  }
  while (IsSpace(*Cursor)) {
    Cursor++;
  }
  if (*Cursor == '+' || *Cursor == '-') {
    Negative = (*Cursor == '-');
    Cursor++;
  }
  if ((Base == 0 || Base == 16) && Cursor[0] == '0' && (Cursor[1] == 'x' || Cursor[1] == 'X') &&
      DigitValue(Cursor[2]) < 16) {
    Cursor += 2;
    Base = 16;
  } else if (Base == 0) {
    Base = (Cursor[0] == '0') ? 8 : 10;
  }
  for (;; Cursor++) {
    UINT32 Digit = DigitValue(*Cursor);
    if (Digit >= static_cast<UINT32>(Base)) {
      break;
    }
    AnyDigit = TRUE;
    if (Value > (~0ull - Digit) / static_cast<UINT64>(Base)) {
      Overflow = TRUE;
    } else {
      Value = Value * static_cast<UINT64>(Base) + Digit;
    }
  }
  if (End != nullptr) {
    *End = const_cast<CHAR8 *>(AnyDigit ? Cursor : String);
  }
  if (Overflow) {
    return ~0ull;
  }
  return Negative ? (0 - Value) : Value;
}

}  // extern "C"
