// Host tests only: RunCommand runs a shell command and hands back what it printed (standard
// output and standard error together) with its exit code, for tests that read tools such as
// tshark, llvm-readobj or ip. Relies on popen and a POSIX shell.
#pragma once

#include <string>

struct CommandResult {
  bool Started = false;  // false: the shell could not be started (Output is empty)
  int ExitCode = -1;     // -1 when the command did not exit normally (a signal)
  std::string Output;
};

CommandResult RunCommand(const std::string &Command);
