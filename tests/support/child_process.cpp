// ChildProcess: posix_spawn with standard output and error joined on one pipe, read without
// blocking longer than asked. Relies on POSIX.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

// Runs one program at a time, with what it prints collected in Output_ through the read end of a
// pipe. Start spawns it and keeps that end; WaitForText and Wait then pull output through
// ReadSome, so text arrives only while one of them runs. Pid_ above zero means a process not yet
// reaped, and Fd_ of zero or more means output not yet at its end. Wait and the destructor reap
// the process.
extern char **environ;

ChildProcess::~ChildProcess() {
  if (Pid_ > 0) {
    ::kill(Pid_, SIGKILL);
    ::waitpid(Pid_, nullptr, 0);
  }
  if (Fd_ >= 0) {
    ::close(Fd_);
  }
}

bool ChildProcess::Start(const std::string &Program, const std::vector<std::string> &Arguments) {
  int Pipe[2];
  // Close-on-exec keeps both pipe ends out of the program except as the duplicates made below. The
  // parent also closes its write end after the spawn, or the read would never see end of output.
  if (::pipe2(Pipe, O_CLOEXEC) != 0) {
    Output_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
  std::vector<char *> Argv;
  Argv.push_back(const_cast<char *>(Program.c_str()));
  for (const std::string &Argument : Arguments) {
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  }
  Argv.push_back(nullptr);
  int Error = ::posix_spawn(&Pid_, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  if (Error != 0) {
    ::close(Pipe[0]);
    Pid_ = -1;
    Output_ = Program + ": " + std::strerror(Error);
    return false;
  }
  Fd_ = Pipe[0];
  return true;
}

bool ChildProcess::ReadSome(int Milliseconds) {
  if (Fd_ < 0) {
    return false;
  }
  struct pollfd Wait = {Fd_, POLLIN, 0};
  // A timeout counts as "still open", so true does not mean that text was added.
  if (::poll(&Wait, 1, Milliseconds) <= 0) {
    return true;
  }
  char Buffer[4096];
  ssize_t Got = ::read(Fd_, Buffer, sizeof(Buffer));
  if (Got <= 0) {
    ::close(Fd_);
    Fd_ = -1;
    return false;
  }
  Output_.append(Buffer, static_cast<size_t>(Got));
  return true;
}

bool ChildProcess::WaitForText(const std::string &Text, int Milliseconds) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  while (Output_.find(Text) == std::string::npos) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Deadline - std::chrono::steady_clock::now())
                    .count();
    if (Left <= 0 || !ReadSome(static_cast<int>(Left))) {
      return Output_.find(Text) != std::string::npos;
    }
  }
  return true;
}

void ChildProcess::Signal(int Number) {
  if (Pid_ > 0) {
    ::kill(Pid_, Number);
  }
}

int ChildProcess::Wait(int Milliseconds) {
  if (Pid_ <= 0) {
    return -1;
  }
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  for (;;) {
    int Status = 0;
    pid_t Done = ::waitpid(Pid_, &Status, WNOHANG);
    if (Done == Pid_) {
      Pid_ = -1;
      // Output still in the pipe is drained until ReadSome reports its end.
      while (ReadSome(100)) {
      }
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }
    if (std::chrono::steady_clock::now() >= Deadline) {
      ::kill(Pid_, SIGKILL);
      ::waitpid(Pid_, nullptr, 0);
      Pid_ = -1;
      return -1;
    }
    ReadSome(20);
  }
}
