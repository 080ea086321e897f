// Stand-ins for the two receive-path entries that the configuration policy calls, for the tests
// that link the policy without the receive path: the primary interface's receive callback
// (which records what it got, drops the frame and posts the next receive as the receive path
// does) and the reassembly clean-up (which records that it ran). Host test code.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "netrune/config/datapath_entries.h"

namespace config2_test {

struct ReceivedFrame {
  IP4_SERVICE_BLOCK *Service;
  EFI_STATUS Status;
  size_t Length;
};

// Every call of Ip4ReceiveFrame, in order.
extern std::vector<ReceivedFrame> gReceivedFrames;
// Calls of Ip4ReassemblyTableClean per table.
extern std::map<const IP4_REASSEMBLY_TABLE *, int> gReassemblyCleans;

inline void ResetDatapathStandIns() {
  gReceivedFrames.clear();
  gReassemblyCleans.clear();
}

}  // namespace config2_test
