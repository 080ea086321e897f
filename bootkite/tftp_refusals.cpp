// The TFTP download's refusal counters (tftp_refusals.h). Relies on nothing else.
#include "bootkite/tftp_refusals.h"

namespace {

TFTP_REFUSALS mRefusals;

}  // namespace

TFTP_REFUSALS *TftpRefusals() {
  return &mRefusals;
}
