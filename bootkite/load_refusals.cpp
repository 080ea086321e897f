// The loader's refusal counters (load_refusals.h). Relies on the debug output.
#include "bootkite/load_refusals.h"

#include "common/debug/debug.h"

namespace {

IMAGE_LOAD_REFUSALS mRefusals;

}  // namespace

IMAGE_LOAD_REFUSALS *ImageLoadRefusals() {
  return &mRefusals;
}

VOID CountLoadRefusal(UINT64 *Counter, const CHAR8 *Why) {
  (*Counter)++;
  DEBUG_MSG(DEBUG_LEVEL_INFO, "FetchImage: %a\n", Why);
}
