// tshark's reading of a capture the IPv4 tests made: every frame that Filter selects dissected
// with the checksums checked, each listed status field good, and no warning or error in the
// expert information. Used by the ICMP, IGMP and peer tests. Relies on tshark being installed
// (callers skip without it) and the command runner of tests/support.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_output.h"

namespace ip4_tshark {

inline bool Available() {
  return std::system("command -v tshark > /dev/null 2>&1") == 0;
}

// The preferences that make tshark verify what it can.
inline std::string CheckingOptions() {
  return " -o ip.check_checksum:TRUE -o ip.defragment:TRUE -o udp.check_checksum:TRUE ";
}

// One line per frame Filter selects, with Fields separated by tabs; tshark's notice about running
// as root is not a frame.
inline std::vector<std::string> FieldLines(const std::string &Pcap, const std::string &Filter,
                                           const std::vector<std::string> &Fields) {
  std::string Command = "tshark -r '" + Pcap + "'" + CheckingOptions() + "-Y '" + Filter +
                        "' -T fields -E occurrence=f";
  for (const std::string &Field : Fields) {
    Command += " -e " + Field;
  }
  CommandResult Result = RunCommand(Command + " 2>/dev/null");
  EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
  std::vector<std::string> Lines;
  std::istringstream In(Result.Output);
  for (std::string Line; std::getline(In, Line);) {
    if (!Line.empty() && Line.rfind("Running as user", 0) != 0) {
      Lines.push_back(Line);
    }
  }
  return Lines;
}

// The frames the service's card (02:00:00:00:00:0a) sent.
inline const std::string kFromUs = "eth.src == 02:00:00:00:00:0a";

// Every frame Filter selects has each of StatusFields at 1 (good), and the frames ExpertFilter
// selects carry no warning or error. Returns how many frames Filter selected.
inline size_t ExpectClean(const std::string &Pcap, const std::string &Filter,
                          const std::vector<std::string> &StatusFields,
                          const std::string &ExpertFilter) {
  std::vector<std::string> Lines = FieldLines(Pcap, Filter, StatusFields);
  std::string Good;
  for (size_t I = 0; I < StatusFields.size(); I++) {
    Good += I == 0 ? "1" : "\t1";
  }
  for (const std::string &Line : Lines) {
    EXPECT_EQ(Line, Good) << "status of " << Filter << " frames (1 is good)";
  }
  CommandResult Expert = RunCommand("tshark -r '" + Pcap + "'" + CheckingOptions() +
                                    "-q -z 'expert,warn," + ExpertFilter + "' 2>&1");
  EXPECT_EQ(Expert.ExitCode, 0) << Expert.Output;
  EXPECT_EQ(Expert.Output.find("Warnings ("), std::string::npos) << Expert.Output;
  EXPECT_EQ(Expert.Output.find("Errors ("), std::string::npos) << Expert.Output;
  return Lines.size();
}

}  // namespace ip4_tshark
