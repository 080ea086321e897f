// The allocation-failure sweep: runs a scenario on a fresh model failing allocation 1, then 2,
// 3, ... until it runs with no injected failure at all, and checks after every run that nothing
// leaked and that the model saw no run failure. With Isolate, every run happens in a child
// process, so a crash is reported with the allocation that led to it instead of ending the test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"

struct AllocationSweepResult {
  // Runs made with an injected failure that fired (the last, clean run not counted).
  UINT64 FailurePointsTried = 0;
  bool CleanRunPassed = false;
  // One line per problem: "allocation N failed: ..." or "clean run: ..." (leak reports, run
  // failures, crashes, a clean run whose scenario failed).
  std::vector<std::string> Problems;
  bool Ok() const { return CleanRunPassed && Problems.empty(); }
  std::string Text() const {
    std::string All;
    for (const std::string &P : Problems) {
      All += P + "\n";
    }
    return All;
  }
};

struct AllocationSweep {
  ModelConfig Config;
  // Runs on the fresh model before failures are armed (load images, add devices).
  std::function<void(FirmwareModel &)> Setup;
  // The code under test. Returns true when it succeeded; a run whose injected failure fired may
  // return false (it must still clean up after itself).
  std::function<bool(FirmwareModel &)> Scenario;
  // Runs after the scenario with failures disarmed (disconnect, unload), before the leak check.
  std::function<void(FirmwareModel &)> Teardown;
  // Stops after this many failure points (a guard against a scenario that never ends).
  UINT64 Limit = 100000;
  // Each run in a child process of its own (what the callbacks change stays in the child).
  bool Isolate = false;
  bool Verbose = false;
  static constexpr UINT64 kCrashesBeforeGivingUp = 8;

  AllocationSweepResult Run() const {
    AllocationSweepResult Result;
    UINT64 CrashesInARow = 0;
    for (UINT64 N = 1; N <= Limit; N++) {
      if (Verbose) {
        std::fprintf(stderr, "allocation sweep: failing allocation %llu\n",
                     static_cast<unsigned long long>(N));
      }
      Outcome Out = Isolate ? RunIsolated(N) : RunOnce(N);
      std::string Where =
          Out.Fired ? "allocation " + std::to_string(N) + " failed: " : "clean run: ";
      if (!Out.Crash.empty()) {
        // Whether the failure fired is unknown after a crash: the sweep goes on to the next one,
        // and gives up when the runs keep crashing (the clean run itself may be what crashes).
        Result.Problems.push_back("allocation " + std::to_string(N) +
                                  " failed or the clean run: " + Out.Crash);
        Result.FailurePointsTried++;
        if (++CrashesInARow >= kCrashesBeforeGivingUp) {
          Result.Problems.push_back("giving up after " + std::to_string(CrashesInARow) +
                                    " crashed runs in a row");
          return Result;
        }
        continue;
      }
      CrashesInARow = 0;
      if (!Out.Leaks.empty()) {
        Result.Problems.push_back(Where + "leak\n" + Out.Leaks);
      }
      for (const std::string &F : Out.Failures) {
        Result.Problems.push_back(Where + "run failure: " + F);
      }
      if (!Out.Fired) {
        Result.CleanRunPassed = Out.Passed;
        if (!Out.Passed) {
          Result.Problems.push_back(Where + "the scenario failed with no injected failure");
        }
        return Result;
      }
      Result.FailurePointsTried++;
    }
    Result.Problems.push_back("the scenario still allocated after " + std::to_string(Limit) +
                              " failure points");
    return Result;
  }

 private:
  struct Outcome {
    bool Fired = false;
    bool Passed = false;
    std::string Leaks;
    std::vector<std::string> Failures;
    std::string Crash;
  };

  Outcome RunOnce(UINT64 N) const {
    Outcome Out;
    FirmwareModel Model(Config);
    if (Setup) {
      Setup(Model);
    }
    UINT64 Before = Model.Memory().AllocationCount();
    Model.Memory().FailNthAllocationFromNow(N);
    Out.Passed = Scenario(Model);
    Out.Fired = Model.Memory().AllocationCount() - Before >= N;
    Model.Memory().FailNthAllocationFromNow(0);
    if (Teardown) {
      Teardown(Model);
    }
    Out.Leaks = Model.LeakReport();
    Out.Failures = Model.RunFailures();
    // The sweep reports the leak itself; the model's own teardown complaint would repeat it.
    Model.AcknowledgeLeaks();
    return Out;
  }

  // The child sends its outcome as lines: flags first, then the leak report and the failures,
  // each record ending with a NUL byte.
  Outcome RunIsolated(UINT64 N) const {
    Outcome Out;
    int Pipe[2];
    if (pipe(Pipe) != 0) {
      Out.Crash = "cannot make a pipe for the child";
      return Out;
    }
    std::fflush(nullptr);
    pid_t Child = fork();
    if (Child < 0) {
      close(Pipe[0]);
      close(Pipe[1]);
      Out.Crash = "cannot fork the child";
      return Out;
    }
    if (Child == 0) {
      close(Pipe[0]);
      Outcome Mine = RunOnce(N);
      std::string Message;
      Message += Mine.Fired ? '1' : '0';
      Message += Mine.Passed ? '1' : '0';
      Message += Mine.Leaks;
      Message += '\0';
      for (const std::string &F : Mine.Failures) {
        Message += F;
        Message += '\0';
      }
      const char *P = Message.data();
      size_t Left = Message.size();
      while (Left > 0) {
        ssize_t Written = write(Pipe[1], P, Left);
        if (Written <= 0) {
          break;
        }
        P += Written;
        Left -= static_cast<size_t>(Written);
      }
      close(Pipe[1]);
      _exit(0);
    }
    close(Pipe[1]);
    std::string Message;
    char Buffer[4096];
    for (;;) {
      ssize_t Got = read(Pipe[0], Buffer, sizeof(Buffer));
      if (Got <= 0) {
        break;
      }
      Message.append(Buffer, static_cast<size_t>(Got));
    }
    close(Pipe[0]);
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (WIFSIGNALED(Status)) {
      Out.Crash = std::string("crashed with signal ") + std::to_string(WTERMSIG(Status)) + " (" +
                  strsignal(WTERMSIG(Status)) + ")";
      return Out;
    }
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || Message.size() < 2) {
      // A sanitizer turns the crash into its report and an exit status.
      Out.Crash = "crashed (exit status " +
                  std::to_string(WIFEXITED(Status) ? WEXITSTATUS(Status) : -1) +
                  "; the child's report is above)";
      return Out;
    }
    Out.Fired = Message[0] == '1';
    Out.Passed = Message[1] == '1';
    size_t Pos = 2;
    size_t End = Message.find('\0', Pos);
    Out.Leaks = Message.substr(Pos, End - Pos);
    Pos = End + 1;
    while (Pos < Message.size()) {
      End = Message.find('\0', Pos);
      Out.Failures.push_back(Message.substr(Pos, End - Pos));
      Pos = End + 1;
    }
    return Out;
  }
};
