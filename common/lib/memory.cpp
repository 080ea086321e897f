// Byte-range primitives and GUID helpers (see memory.h). The inner loops move 64-bit words
// when both ranges share their alignment and bytes otherwise; no firmware services.
#include "common/lib/memory.h"

namespace {

constexpr UINTN kWord = sizeof(UINT64);

inline bool WordAligned(UINTN Address) {
  return (Address & (kWord - 1)) == 0;
}

void CopyForward(UINT8 *To, const UINT8 *From, UINTN Length) {
  if (((UINTN)To & (kWord - 1)) == ((UINTN)From & (kWord - 1))) {
    while (Length > 0 && !WordAligned((UINTN)To)) {
      *To++ = *From++;
      Length--;
    }
    UINT64 *ToWord = (UINT64 *)To;
    const UINT64 *FromWord = (const UINT64 *)From;
    while (Length >= kWord) {
      *ToWord++ = *FromWord++;
      Length -= kWord;
    }
    To = (UINT8 *)ToWord;
    From = (const UINT8 *)FromWord;
  }
  while (Length > 0) {
    *To++ = *From++;
    Length--;
  }
}

void CopyBackward(UINT8 *To, const UINT8 *From, UINTN Length) {
  // To and From point one past the end of their ranges.
  if (((UINTN)To & (kWord - 1)) == ((UINTN)From & (kWord - 1))) {
    while (Length > 0 && !WordAligned((UINTN)To)) {
      *--To = *--From;
      Length--;
    }
    UINT64 *ToWord = (UINT64 *)To;
    const UINT64 *FromWord = (const UINT64 *)From;
    while (Length >= kWord) {
      *--ToWord = *--FromWord;
      Length -= kWord;
    }
    To = (UINT8 *)ToWord;
    From = (const UINT8 *)FromWord;
  }
  while (Length > 0) {
    *--To = *--From;
    Length--;
  }
}

}  // namespace

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (Length == 0 || To == From) {
    return Destination;
  }
  // A forward copy is safe unless the destination starts inside the source.
  if ((UINTN)To > (UINTN)From && (UINTN)To - (UINTN)From < Length) {
    CopyBackward(To + Length, From + Length, Length);
  } else {
    CopyForward(To, From, Length);
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *To = (UINT8 *)Buffer;
  while (Length > 0 && !WordAligned((UINTN)To)) {
    *To++ = Value;
    Length--;
  }
  UINT64 Pattern = 0x0101010101010101ull * Value;
  UINT64 *ToWord = (UINT64 *)To;
  while (Length >= kWord) {
    *ToWord++ = Pattern;
    Length -= kWord;
  }
  To = (UINT8 *)ToWord;
  while (Length > 0) {
    *To++ = Value;
    Length--;
  }
  return Buffer;
}

namespace {

// Element stores when the buffer is aligned for them; otherwise the pattern's bytes one at a
// time, since the loader also runs with the MMU off, where unaligned stores fault.
template <typename ELEMENT>
VOID *FillPattern(VOID *Buffer, UINTN Length, ELEMENT Value) {
  UINTN Count = Length / sizeof(ELEMENT);
  if (((UINTN)Buffer & (sizeof(ELEMENT) - 1)) == 0) {
    ELEMENT *To = (ELEMENT *)Buffer;
    for (; Count > 0; Count--) {
      *To++ = Value;
    }
  } else {
    UINT8 *To = (UINT8 *)Buffer;
    for (; Count > 0; Count--) {
      for (UINTN Byte = 0; Byte < sizeof(ELEMENT); Byte++) {
        *To++ = (UINT8)(Value >> (8 * Byte));
      }
    }
  }
  return Buffer;
}

}  // namespace

VOID *SetMem16(VOID *Buffer, UINTN Length, UINT16 Value) {
  return FillPattern(Buffer, Length, Value);
}

VOID *SetMem32(VOID *Buffer, UINTN Length, UINT32 Value) {
  return FillPattern(Buffer, Length, Value);
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) {
  return SetMem(Buffer, Length, 0);
}

INTN CompareMem(const VOID *First, const VOID *Second, UINTN Length) {
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  if (A == B) {
    return 0;
  }
  if (((UINTN)A & (kWord - 1)) == ((UINTN)B & (kWord - 1))) {
    while (Length > 0 && !WordAligned((UINTN)A)) {
      if (*A != *B) {
        return (INTN)*A - (INTN)*B;
      }
      A++;
      B++;
      Length--;
    }
    // Skip equal words; the byte loop below finds the difference inside the first unequal one.
    while (Length >= kWord && *(const UINT64 *)A == *(const UINT64 *)B) {
      A += kWord;
      B += kWord;
      Length -= kWord;
    }
  }
  for (; Length > 0; A++, B++, Length--) {
    if (*A != *B) {
      return (INTN)*A - (INTN)*B;
    }
  }
  return 0;
}

const VOID *ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *Cursor = (const UINT8 *)Buffer;
  for (; Length > 0; Cursor++, Length--) {
    if (*Cursor == Value) {
      return Cursor;
    }
  }
  return nullptr;
}

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  return CompareMem(First, Second, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  CopyMem(Destination, Source, sizeof(EFI_GUID));
  return Destination;
}

BOOLEAN IsZeroGuid(const EFI_GUID *Guid) {
  const UINT8 *Bytes = (const UINT8 *)Guid;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}
