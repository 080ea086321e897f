// The debug settings record in force, initialised constantly from board_settings.h (no
// constructor runs), and its test-only replacement.
#include "common/debug/debug_settings.h"

#include "board_settings.h"
#include "common/debug/debug.h"

namespace {

// Values are matched to the DEBUG_SETTINGS fields by position, so a reordering there must be
// mirrored here.
constexpr DEBUG_SETTINGS kBoardSettings = {
    BOARD_DEBUG_PROPERTY_MASK,
    BOARD_DEBUG_COMPILED_LEVEL_MASK,
    BOARD_DEBUG_RUNTIME_LEVEL_MASK,
    BOARD_UART_BASE,
    BOARD_UART_BAUD_RATE,
    BOARD_UART_RECEIVE_FIFO_DEPTH,
    BOARD_UART_PARITY,
    BOARD_UART_DATA_BITS,
    BOARD_UART_STOP_BITS,
    BOARD_UART_FIXED_INTEGER_DIVISOR,
    BOARD_UART_FIXED_FRACTIONAL_DIVISOR,
    BOARD_UART_CLOCK_HZ,
    BOARD_UART_DEFAULT_BAUD_RATE,
};

// A mutable copy, so the constant record stays intact for restoring.
DEBUG_SETTINGS gSettings = kBoardSettings;

}  // namespace

UINT32 gDebugPropertyMask = BOARD_DEBUG_PROPERTY_MASK;

const DEBUG_SETTINGS *DebugSettingsCurrent() {
  return &gSettings;
}

const DEBUG_SETTINGS *DebugSettingsBoard() {
  return &kBoardSettings;
}

VOID DebugSettingsSet(const DEBUG_SETTINGS *Settings) {
  // Overwrites in place, so pointers already returned by DebugSettingsCurrent see the new values.
  gSettings = Settings != nullptr ? *Settings : kBoardSettings;
  // Read from gSettings because Settings may be null; without this line AssertionsEnabled would
  // keep testing the old mask.
  gDebugPropertyMask = gSettings.PropertyMask;
}
