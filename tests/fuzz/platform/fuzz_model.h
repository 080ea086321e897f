// Shared by the platform fuzz harnesses that need no network: one firmware model for the whole
// fuzzing process with the module globals bound to it, and the invariant check that stops the
// run. Relies on the firmware model; host code only.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/core/memory.h"
#include "tests/support/static_module.h"

namespace fuzz_model {

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "PlatformSupport"};
};

// The process's model, made on first use and kept (libFuzzer never returns from its loop).
inline Platform &Live() {
  static Platform *Made = new Platform();
  return *Made;
}

inline void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

}  // namespace fuzz_model
