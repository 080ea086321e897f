// A static AArch64 Linux program around the target build's checksum: every length up to 600
// bytes at every alignment of an 8-byte word, and long runs of extreme bytes, against the
// RFC 1071 sum written plainly; prints "checksum: N sums match" and exits 0, or names the first
// mismatch and exits 1. Freestanding like the module: its own entry and two system calls.
#include "common/debug/debug.h"
#include "netrune/netlib/checksum.h"

namespace {

// Linux system calls on AArch64: number in x8, arguments in x0..x2.
long SystemCall(long Number, long A, long B, long C) {
  register long X0 __asm__("x0") = A;
  register long X1 __asm__("x1") = B;
  register long X2 __asm__("x2") = C;
  register long X8 __asm__("x8") = Number;
  __asm__ volatile("svc #0" : "+r"(X0) : "r"(X1), "r"(X2), "r"(X8) : "memory");
  return X0;
}

void Print(const char *Text) {
  long Len = 0;
  while (Text[Len] != 0) {
    Len++;
  }
  SystemCall(64, 1, (long)Text, Len);  // write
}

void PrintNumber(UINT64 Value) {
  char Digits[24];
  int At = 23;
  Digits[At] = 0;
  do {
    Digits[--At] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Print(&Digits[At]);
}

[[noreturn]] void Exit(int Code) {
  for (;;) {
    SystemCall(94, Code, 0, 0);  // exit_group
  }
}

UINT16 ReferenceSum(const UINT8 *Bytes, UINT32 Len) {
  UINT32 Sum = 0;
  UINT32 I = 0;
  for (; I + 1 < Len; I += 2) {
    Sum += (UINT32)Bytes[I] | ((UINT32)Bytes[I + 1] << 8);  // little-endian words
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  if (I < Len) {
    Sum += Bytes[I];
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return (UINT16)Sum;
}

alignas(64) UINT8 gBytes[300000 + 64];

bool Check(const UINT8 *Bytes, UINT32 Len, UINT64 *Matched) {
  UINT16 Got = NetChecksumBuffer(Bytes, Len);
  UINT16 Want = ReferenceSum(Bytes, Len);
  if (Got != Want) {
    Print("checksum: MISMATCH at offset ");
    PrintNumber((UINT64)(Bytes - gBytes));
    Print(" length ");
    PrintNumber(Len);
    Print(": got ");
    PrintNumber(Got);
    Print(", want ");
    PrintNumber(Want);
    Print("\n");
    return false;
  }
  ++*Matched;
  return true;
}

int Run() {
  UINT64 Matched = 0;
  UINT32 State = 0x9E3779B9u;
  for (UINT32 I = 0; I < sizeof(gBytes); I++) {
    State = State * 1664525u + 1013904223u;
    gBytes[I] = (UINT8)(State >> 24);
  }
  for (UINT32 Align = 0; Align < 8; Align++) {
    for (UINT32 Len = 0; Len <= 600; Len++) {
      if (!Check(gBytes + Align, Len, &Matched)) {
        return 1;
      }
    }
  }
  // Runs of 0xFF and 0xFE fold through every carry; long enough that 16-bit words would
  // overflow a 32-bit sum.
  const UINT8 Fills[] = {0xFF, 0xFE, 0x80};
  const UINT32 Lengths[] = {1500, 65535, 65536, 300000};
  for (UINT8 Fill : Fills) {
    for (UINT32 I = 0; I < sizeof(gBytes); I++) {
      gBytes[I] = Fill;
    }
    for (UINT32 Len : Lengths) {
      for (UINT32 Align = 0; Align < 3; Align++) {
        if (!Check(gBytes + Align, Len, &Matched)) {
          return 1;
        }
      }
    }
  }
  if (NetChecksumAdd(0xFFFF, 0x0001) != 0x0001 || NetChecksumAdd(0x8000, 0x8000) != 0x0001) {
    Print("checksum: NetChecksumAdd lost its end-around carry\n");
    return 1;
  }
  Print("checksum: ");
  PrintNumber(Matched);
  Print(" sums match\n");
  return 0;
}

}  // namespace

// What the library's assertions read and call; the checksum of a buffer asserts nothing.
UINT32 gDebugPropertyMask = DEBUG_PROPERTY_ASSERT_ENABLED;
VOID ReportAssertion(const CHAR8 *File, UINTN Line, const CHAR8 *Description) {
  Print("checksum: assertion ");
  Print(Description);
  Print("\n");
  Exit(2);
}

extern "C" [[noreturn]] void _start() {
  Exit(Run());
}
