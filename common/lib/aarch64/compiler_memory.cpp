// Target build only: the C-linkage memory routines that the compiler emits calls to for
// structure copies and large initialisations in freestanding code. Built on memory.h.
#include "common/lib/memory.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

void *memmove(void *Destination, const void *Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

void *memset(void *Buffer, INT32 Value, UINTN Length) {
  return SetMem(Buffer, Length, (UINT8)Value);
}

INT32 memcmp(const void *First, const void *Second, UINTN Length) {
  INTN Difference = CompareMem(First, Second, Length);
  return Difference < 0 ? -1 : (Difference > 0 ? 1 : 0);
}

}  // extern "C"
