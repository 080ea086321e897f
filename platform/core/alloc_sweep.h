// The allocation-failure sweep: runs a scenario on a fresh model failing allocation 1, then 2,
// 3, ... until it runs with no injected failure at all, and checks after every run that nothing
// leaked and that the model saw no run failure. Crashes surface as crashes (under ASan, with
// their report), with the failing allocation printed first.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"

struct AllocationSweepResult {
  // Runs made with an injected failure that fired (the last, clean run not counted).
  UINT64 FailurePointsTried = 0;
  bool CleanRunPassed = false;
  // One line per problem: "allocation N: ..." (leak reports, run failures, scenario failures
  // of the clean run).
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
  bool Verbose = false;

  AllocationSweepResult Run() const {
    AllocationSweepResult Result;
    for (UINT64 N = 1; N <= Limit; N++) {
      bool Fired = false;
      bool Passed = false;
      std::string Leaks;
      std::vector<std::string> Failures;
      {
        FirmwareModel Model(Config);
        if (Setup) {
          Setup(Model);
        }
        UINT64 Before = Model.Memory().AllocationCount();
        Model.Memory().FailNthAllocationFromNow(N);
        if (Verbose) {
          std::fprintf(stderr, "allocation sweep: failing allocation %llu\n",
                       static_cast<unsigned long long>(N));
        }
        Passed = Scenario(Model);
        Fired = Model.Memory().AllocationCount() - Before >= N;
        Model.Memory().FailNthAllocationFromNow(0);
        if (Teardown) {
          Teardown(Model);
        }
        Leaks = Model.LeakReport();
        Failures = Model.RunFailures();
        // The sweep reports the leak itself; the model's own teardown complaint would repeat it.
        Model.AcknowledgeLeaks();
      }
      std::string Where = Fired ? "allocation " + std::to_string(N) + " failed: " : "clean run: ";
      if (!Leaks.empty()) {
        Result.Problems.push_back(Where + "leak\n" + Leaks);
      }
      for (const std::string &F : Failures) {
        Result.Problems.push_back(Where + "run failure: " + F);
      }
      if (!Fired) {
        Result.CleanRunPassed = Passed;
        if (!Passed) {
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
};
