// Runs a program to its end with a given environment and captures what it writes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarvel::testing {

struct ProcessResult {
  int exitStatus = -1;  // -1 when ended by a signal
  int termSignal = 0;
  std::string out;
  std::string err;
};

// What to start: the program, its arguments and environment, and how long it may run.
struct ProcessLaunch {
  std::string path;
  std::string argv0;  // the program path as invoked
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"; nothing else is inherited
  std::chrono::seconds timeout{20};
};

// Kills the program when it outlives the timeout.
ProcessResult runProcess(const ProcessLaunch& launch);

// The whole content of a file.
std::string readFile(const std::string& path);

}  // namespace tarvel::testing
