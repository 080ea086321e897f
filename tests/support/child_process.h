// Host tests only: a program the test starts and talks to while it runs -- its standard output
// and error read as they come, a wait for a text to appear in them, signals, and its exit status
// within a time limit (after which it is killed). Relies on posix_spawn and poll.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills the program if it is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Starts Program with Arguments (not counting the program itself); false with errno's text in
  // Output when it cannot be started.
  bool Start(const std::string &Program, const std::vector<std::string> &Arguments);
  // Reads what the program printed until Text is in it or Milliseconds passed; whether it is.
  bool WaitForText(const std::string &Text, int Milliseconds);
  void Signal(int Number);
  // The exit status once the program ended within Milliseconds, reading its output to the end;
  // -1 when it had to be killed, 128 + n when a signal n ended it.
  int Wait(int Milliseconds);

  const std::string &Output() const { return Output_; }

 private:
  // Reads what is there, waiting at most Milliseconds for something; false at end of output.
  bool ReadSome(int Milliseconds);

  pid_t Pid_ = -1;
  int Fd_ = -1;
  std::string Output_;
};
