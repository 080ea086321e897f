// Debug messages and assertions over the serial port: the message levels, the property
// predicates, DebugMessage, ReportAssertion and the ASSERT / ASSERT_EFI_ERROR / DEBUG_MSG macros.
// Relies on common/print for formatting and on the PL011 output of common/debug/pl011.h.
#pragma once

#include "common/debug/pl011.h"
#include "uefi/base.h"

// Message levels. A message is printed when its level shares a bit with the compiled-in mask
// and with the run-time mask.
#define DEBUG_LEVEL_INIT 0x00000001u
#define DEBUG_LEVEL_WARNING 0x00000002u
#define DEBUG_LEVEL_LOAD 0x00000004u
#define DEBUG_LEVEL_INFO 0x00000040u
#define DEBUG_LEVEL_NET 0x00004000u
#define DEBUG_LEVEL_VERBOSE 0x00400000u
#define DEBUG_LEVEL_ERROR 0x80000000u

// Bits of the debug property mask.
#define DEBUG_PROPERTY_ASSERT_ENABLED 0x01u
#define DEBUG_PROPERTY_MESSAGES_ENABLED 0x02u
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED 0x04u
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED 0x08u
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT 0x10u
#define DEBUG_PROPERTY_ASSERT_DEAD_LOOP 0x20u

// The size of the buffer a message or an assertion line is formatted into; longer text is cut.
#define DEBUG_MESSAGE_BUFFER_SIZE 256u

// The property mask in force, kept equal to the settings record's by debug_settings.cpp. The
// assertion check reads it inline: assertions stay on in the shipped configuration, and a check
// on a per-packet path must cost a load and a test, not a call. Hidden, so that code in a shared
// object reaches it without the global offset table.
extern UINT32 gDebugPropertyMask __attribute__((visibility("hidden")));

inline BOOLEAN AssertionsEnabled() {
  return (gDebugPropertyMask & DEBUG_PROPERTY_ASSERT_ENABLED) != 0 ? TRUE : FALSE;
}

BOOLEAN DebugMessagesEnabled();
BOOLEAN DebugOnlyCodeEnabled();
BOOLEAN MessageLevelCompiledIn(UINTN Level);

// Formats one message (ASCII format, arguments as for NarrowSPrint) and sends it to the UART
// when Level is in the run-time mask.
VOID DebugMessage(UINTN Level, const CHAR8 *Format, ...);

// Sends "ASSERT [module] File(Line): Description" and then, by the property mask, stops in a
// breakpoint, loops for ever (until a debugger or the host model ends the loop) or returns.
// Cold, and called with the registers preserved: a routine full of checks then keeps its values
// in registers across them and needs no frame of saved registers for a call that never comes.
__attribute__((cold, preserve_most)) VOID ReportAssertion(const CHAR8 *File, UINTN Line,
                                                          const CHAR8 *Description);

// Sets the UART up with the board's settings. Runs first of the library set-up steps.
EFI_STATUS UartSetUp();

// Sends Count bytes to the board's UART; returns Count.
UINTN UartSend(const UINT8 *Bytes, UINTN Count);

#define ASSERT(Expr)                                   \
  do {                                                 \
    if (AssertionsEnabled() && !(Expr)) {              \
      ReportAssertion(__FILE_NAME__, __LINE__, #Expr); \
    }                                                  \
  } while (0)

#define ASSERT_EFI_ERROR(StatusParameter)                                                         \
  do {                                                                                            \
    if (AssertionsEnabled()) {                                                                    \
      EFI_STATUS AssertedStatus_ = (StatusParameter);                                             \
      if (EFI_ERROR(AssertedStatus_)) {                                                           \
        if (DebugMessagesEnabled() && MessageLevelCompiledIn(DEBUG_LEVEL_ERROR)) {                \
          DebugMessage(DEBUG_LEVEL_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", AssertedStatus_); \
        }                                                                                         \
        ReportAssertion(__FILE_NAME__, __LINE__, "!EFI_ERROR (Status)");                          \
      }                                                                                           \
    }                                                                                             \
  } while (0)

#define DEBUG_MSG(Level, Format, ...)                              \
  do {                                                             \
    if (DebugMessagesEnabled() && MessageLevelCompiledIn(Level)) { \
      DebugMessage((Level), (Format)__VA_OPT__(, ) __VA_ARGS__);   \
    }                                                              \
  } while (0)

// Code that exists only for debugging (checks of whole structures and the like).
#define DEBUG_CODE_BEGIN() \
  do {                     \
    if (DebugOnlyCodeEnabled()) {
#define DEBUG_CODE_END() \
  }                      \
  }                      \
  while (0)
