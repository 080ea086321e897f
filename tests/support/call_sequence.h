// One counter shared by the scripted service doubles, stamped on every call they record, so that
// a test can tell in which order calls to different doubles came. Host code for tests.
#pragma once

#include <cstdint>

// The next number of the process-wide sequence (the first call gets 1).
inline uint64_t NextCallSequence() {
  static uint64_t Last = 0;
  return ++Last;
}
