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

// A program left running while the test talks to it.
class RunningProcess {
 public:
  // Throws std::runtime_error when it cannot be started.
  explicit RunningProcess(const ProcessLaunch& launch);
  ~RunningProcess();  // kills it if it still runs
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  int pid() const { return pid_; }
  // What it has written to standard output so far, without waiting.
  const std::string& OutputSoFar();
  // Waits for its end, killing it once the launch's timeout has passed since it started.
  ProcessResult Wait();

 private:
  // Reads what is ready within `waitMs`, or by the deadline when negative. False when nothing
  // more is to be read now: nothing came within a zero wait, both pipes are closed, or the
  // deadline has passed (the program is then killed).
  bool pump(int waitMs);

  int pid_ = -1;
  int fds_[2] = {-1, -1};  // its standard output and error
  std::chrono::steady_clock::time_point deadline_;
  ProcessResult result_;
  bool waited_ = false;
};

// The whole content of a file.
std::string readFile(const std::string& path);

}  // namespace tarvel::testing
