// The main of the benchmark programs: Google Benchmark's, with the build type the program was
// made with in the context it prints (figures of an unoptimised build mean little). Relies on
// NETRUNE_BUILD_TYPE, which each program's CMake list defines.
#pragma once

#include <benchmark/benchmark.h>

#define NETRUNE_BENCHMARK_MAIN()                                           \
  int main(int argc, char **argv) {                                        \
    benchmark::AddCustomContext("netrune build type", NETRUNE_BUILD_TYPE); \
    benchmark::Initialize(&argc, argv);                                    \
    benchmark::RunSpecifiedBenchmarks();                                   \
    benchmark::Shutdown();                                                 \
    return 0;                                                              \
  }
