// UEFI base types (fixed-width integers, handles, addresses, GUID, time), status codes and
// small records shared by every interface. Freestanding: no standard headers.
#pragma once

// Supplies the integer types, helper macros, status codes and small records that UEFI declarations
// are built from. The widths come from built-in C++ types and are confirmed by static_assert, as
// no standard header is there to provide them. A status is one native word: ENCODE_ERROR sets its
// top bit, and EFI_ERROR tests that bit as a sign. The records are binary layouts shared with
// other code, so field order and width must not change.
typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
// The native word is fixed at 64 bits; a target with 32-bit pointers stops at the assertion below.
typedef UINT64 UINTN;
typedef INT64 INTN;
// A byte and not bool, so a value such as 2 is kept as it is: test for non-zero rather than
// comparing with TRUE.
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID pointers, so the compiler does not notice one passed for
// the other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_LBA;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 &&
                  sizeof(UINT64) == 8,
              "fixed-width integer sizes");
static_assert(sizeof(UINTN) == sizeof(VOID *), "UINTN is the native word");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is UCS-2");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// The calling convention of UEFI interfaces. On AArch64 it is the standard procedure call
// standard; the host model is our own code on both sides, so the native convention is used.
#define EFIAPI

#define IN
#define OUT
#define OPTIONAL
#define CONST const

// Variable argument lists of our own formatting and EFIAPI variadic members.
typedef __builtin_va_list VA_LIST;
#define VA_START(List, Last) __builtin_va_start(List, Last)
// Arguments narrower than int are promoted when passed through "...", so Type must be the promoted
// type, not UINT8 or CHAR16.
#define VA_ARG(List, Type) __builtin_va_arg(List, Type)
#define VA_END(List) __builtin_va_end(List)
// The copy needs a VA_END of its own.
#define VA_COPY(Dest, Src) __builtin_va_copy(Dest, Src)

#define OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
// Array must be a real array; a pointer compiles too but gives the pointer's size divided by the
// element's.
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))

// The first character goes to the low byte and so comes first in little-endian memory: 'M', 'Z'
// gives 0x5A4D.
#define SIGNATURE_16(A, B) ((UINT16)((A) | ((B) << 8)))
#define SIGNATURE_32(A, B, C, D) ((UINT32)(SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16)))
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  ((UINT64)SIGNATURE_32(A, B, C, D) | ((UINT64)SIGNATURE_32(E, F, G, H) << 32))

#define BIT0 0x00000001u
#define BIT1 0x00000002u
#define BIT2 0x00000004u
#define BIT3 0x00000008u
#define BIT4 0x00000010u
#define BIT5 0x00000020u
#define BIT6 0x00000040u
#define BIT7 0x00000080u

#define SIZE_4KB 0x00001000u
#define EFI_PAGE_SIZE 0x1000u
// A 32-bit unsigned constant: widen it to UINT64 before inverting it to mask a 64-bit address, or
// the upper half is lost.
#define EFI_PAGE_MASK 0xFFFu
#define EFI_PAGE_SHIFT 12
// Rounds up without adding to Size, so values near the maximum do not overflow: 0x1001 gives 1 + 1
// = 2 pages, and 0 gives 0. Size is evaluated twice.
#define EFI_SIZE_TO_PAGES(Size) (((Size) >> EFI_PAGE_SHIFT) + (((Size)&EFI_PAGE_MASK) ? 1 : 0))
// The shift is done in the type of Pages, so pass a 64-bit count where the result may reach 4 GiB.
#define EFI_PAGES_TO_SIZE(Pages) ((Pages) << EFI_PAGE_SHIFT)

// ---- Status codes. An error has the top bit of the native word set. ----

#define MAX_BIT 0x8000000000000000ull
#define ENCODE_ERROR(Code) ((EFI_STATUS)(MAX_BIT | (Code)))
// Warnings and errors reuse the same numbers and differ in the top bit, so compare whole status
// values: warning 4 is not error 4.
#define ENCODE_WARNING(Code) ((EFI_STATUS)(Code))
// EFI_NOT_FOUND is 0x800000000000000E, negative as INTN; success and warnings are not negative and
// so do not count as errors.
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
// The numbering jumps from 28 to 31. These values are part of the binary interface and must not be
// closed up.
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)
#define EFI_IP_ADDRESS_CONFLICT ENCODE_ERROR(34)
#define EFI_HTTP_ERROR ENCODE_ERROR(35)

#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
#define EFI_WARN_FILE_SYSTEM ENCODE_WARNING(6)
#define EFI_WARN_RESET_REQUIRED ENCODE_WARNING(7)

// ---- Small records ----

struct EFI_GUID {
  // Data1 to Data3 are integers, so on a little-endian machine their bytes lie in memory in the
  // reverse of the textual order; Data4 keeps the textual order.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 128 bits");

struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4, "EFI_IPv4_ADDRESS");

struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};

// Nothing in the union tells which view is valid; that has to be known from elsewhere. An IPv4
// address fills the first 4 of the 16 bytes.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16, "EFI_IP_ADDRESS");

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32, "EFI_MAC_ADDRESS");

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Explicit padding that puts Nanosecond at offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME");

// 0x07FF is 2047, outside the -1440 to 1440 minutes a real TimeZone can hold, so it cannot be
// mistaken for an offset.
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF
#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Builds an EFI_GUID initialiser from its textual form's fields.
#define EFI_GUID_INIT(D1, D2, D3, B0, B1, B2, B3, B4, B5, B6, B7) \
  {                                                               \
    D1, D2, D3, {                                                 \
      B0, B1, B2, B3, B4, B5, B6, B7                              \
    }                                                             \
  }
