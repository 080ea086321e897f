// RunCommand: the command's standard error joins its output ("2>&1" after the whole command
// line), read to the end before the exit status is taken. Relies on popen/pclose.
#include "tests/support/command_output.h"

#include <sys/wait.h>

#include <cstdio>

CommandResult RunCommand(const std::string &Command) {
  CommandResult Result;
  std::FILE *Pipe = ::popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) {
    return Result;
  }
  Result.Started = true;
  char Buffer[4096];
  size_t Got;
  while ((Got = std::fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Result.Output.append(Buffer, Got);
  }
  int Status = ::pclose(Pipe);
  if (WIFEXITED(Status)) {
    Result.ExitCode = WEXITSTATUS(Status);
  }
  return Result;
}
