// The predicates that decide whether assertions, messages and debug-only code run, read from
// the debug settings record.
#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"

namespace {

BOOLEAN PropertySet(UINT32 Bit) {
  return (DebugSettingsCurrent()->PropertyMask & Bit) != 0;
}

}  // namespace

BOOLEAN AssertionsEnabled() {
  return PropertySet(DEBUG_PROPERTY_ASSERT_ENABLED);
}

BOOLEAN DebugMessagesEnabled() {
  return PropertySet(DEBUG_PROPERTY_MESSAGES_ENABLED);
}

BOOLEAN DebugOnlyCodeEnabled() {
  return PropertySet(DEBUG_PROPERTY_DEBUG_CODE_ENABLED);
}

BOOLEAN MessageLevelCompiledIn(UINTN Level) {
  return (Level & DebugSettingsCurrent()->CompiledLevelMask) != 0;
}
