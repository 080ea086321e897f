// Checking IPv4 options and copying them into fragment headers (options.h). Relies on the
// option codes of common/wire/ipv4.h.
#include "netrune/ip4/options.h"

#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "common/wire/ipv4.h"

// An option with a length byte: type, length, then Length - 2 bytes.
#define IP4_OPTION_LENGTH_OFFSET 1u
// Record and source routes: a pointer byte (counted from 1) then 4-byte address slots.
#define IP4_OPTION_POINTER_OFFSET 2u
#define IP4_ROUTE_OPTION_MIN_LENGTH 3u
#define IP4_ROUTE_FIRST_SLOT 4u

BOOLEAN Ip4OptionsValid(const UINT8 *Options, UINT32 Length, BOOLEAN Received) {
  UINT32 Cur = 0;
  while (Cur < Length) {
    UINT8 Type = Options[Cur];
    if (Type == IPV4_OPTION_END) {
      return TRUE;
    }
    if (Type == IPV4_OPTION_NOP) {
      Cur++;
      continue;
    }
    UINT32 Left = Length - Cur;
    if (Left < 2) {
      return FALSE;  // no length byte
    }
    UINT32 Len = Options[Cur + IP4_OPTION_LENGTH_OFFSET];
    if (Type == IPV4_OPTION_RECORD_ROUTE || Type == IPV4_OPTION_LOOSE_SOURCE_ROUTE ||
        Type == IPV4_OPTION_STRICT_SOURCE_ROUTE) {
      if (Left < IP4_ROUTE_OPTION_MIN_LENGTH || Len > Left || Len < IP4_ROUTE_OPTION_MIN_LENGTH ||
          (Len - IP4_ROUTE_OPTION_MIN_LENGTH) % 4 != 0) {
        return FALSE;
      }
      UINT32 Pointer = Options[Cur + IP4_OPTION_POINTER_OFFSET];
      if (Pointer > Len + 1 || Pointer % 4 != 0) {
        return FALSE;
      }
      if (Type != IPV4_OPTION_RECORD_ROUTE &&
          ((Received && Pointer != Len + 1) || (!Received && Pointer != IP4_ROUTE_FIRST_SLOT))) {
        return FALSE;
      }
    } else if (Len > Left || Len < 2) {
      return FALSE;
    }
    Cur += Len;
  }
  return TRUE;
}

EFI_STATUS Ip4OptionsCopy(const UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Buffer,
                          UINT32 *BufferLength) {
  ASSERT(BufferLength != nullptr && Length <= IPV4_MAX_OPTIONS_SIZE);
  UINT8 Scratch[IPV4_MAX_OPTIONS_SIZE];
  UINT32 Copied = 0;
  UINT32 Cur = 0;
  while (Cur < Length) {
    UINT8 Type = Options[Cur];
    if (Type == IPV4_OPTION_END) {
      break;
    }
    if (Type == IPV4_OPTION_NOP) {
      Scratch[Copied++] = Type;  // kept for the alignment it gives
      Cur++;
      continue;
    }
    // Valid options have their length byte in range; a zero length would never advance.
    UINT32 Len = Cur + 1 < Length ? Options[Cur + IP4_OPTION_LENGTH_OFFSET] : 0;
    if (Len < 2 || Len > Length - Cur) {
      break;
    }
    if (FirstFragment || (Type & IPV4_OPTION_COPY_FLAG) != 0) {
      CopyMem(Scratch + Copied, Options + Cur, Len);
      Copied += Len;
    }
    Cur += Len;
  }
  if (Copied == 0) {
    *BufferLength = 0;
    return EFI_SUCCESS;
  }
  UINT32 Needed = (Copied + 3) & ~3u;
  if (Buffer == nullptr || *BufferLength < Needed) {
    *BufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  ZeroMem(Buffer, Needed);  // the padding reads as end-of-list
  CopyMem(Buffer, Scratch, Copied);
  *BufferLength = Needed;
  return EFI_SUCCESS;
}
