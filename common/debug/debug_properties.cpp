// The predicates that decide whether messages and debug-only code run, read from the debug
// settings record (the assertion check is inline in debug.h).
#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"

namespace {

BOOLEAN PropertySet(UINT32 Bit) {
  return (DebugSettingsCurrent()->PropertyMask & Bit) != 0;
}

}  // namespace

BOOLEAN DebugMessagesEnabled() {
  return PropertySet(DEBUG_PROPERTY_MESSAGES_ENABLED);
}

BOOLEAN DebugOnlyCodeEnabled() {
  return PropertySet(DEBUG_PROPERTY_DEBUG_CODE_ENABLED);
}

BOOLEAN MessageLevelCompiledIn(UINTN Level) {
  return (Level & DebugSettingsCurrent()->CompiledLevelMask) != 0;
}
