/*
 * Starts a program with posix_spawn, collects its output through two pipes and reports how it
 * ended. The constructor launches it and sets the deadline, pump moves ready bytes into the
 * result, and OutputSoFar and Wait differ only in how long they let pump block. Wait drains the
 * pipes before it reaps the child, because a program facing a full pipe would otherwise never
 * finish.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvel::testing {
namespace {

// The pointers refer into `strings`, which must outlive them unchanged. The closing null marks the
// end of the list for posix_spawn.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunningProcess::RunningProcess(const ProcessLaunch& launch) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lack the
  // flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  std::vector<std::string> argv{launch.argv0.empty() ? launch.path : launch.argv0};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = launch.env;
  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(env);

  const int rc =
      ::posix_spawn(&pid_, launch.path.c_str(), &actions, nullptr, cArgv.data(), cEnv.data());
  // The parent's write ends must go too, or reading would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  fds_[0] = outPipe[0];
  fds_[1] = errPipe[0];
  if (rc != 0) {
    for (int fd : fds_) ::close(fd);
    throw std::runtime_error("posix_spawn " + launch.path);
  }
  deadline_ = std::chrono::steady_clock::now() + launch.timeout;
}

RunningProcess::~RunningProcess() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool RunningProcess::pump(int waitMs) {
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  std::string* sinks[2] = {&result_.out, &result_.err};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  if (waitMs < 0) {
    // Truncates, so 0.6 ms left counts as expired. A wait of 0 would instead be taken below for a
    // look without waiting and end the loop without the kill.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      return false;
    }
    waitMs = static_cast<int>(left.count());
  }
  const int ready = ::poll(fds, 2, waitMs);
  if (ready < 0) return true;  // interrupted: try again
  // After a timed wait this returns true, so the next call sees the deadline passed and kills the
  // program.
  if (ready == 0) return waitMs != 0;
  for (int i = 0; i < 2; ++i) {
    // Closed pipes are -1, which poll ignores. Any event counts, as a hangup may come without
    // POLLIN and the read then finds the end.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

const std::string& RunningProcess::OutputSoFar() {
  while (pump(0)) {
  }
  return result_.out;
}

ProcessResult RunningProcess::Wait() {
  while (pump(-1)) {
  }
  // Pipes are still open here if the deadline cut the reading short. Setting -1 keeps the
  // destructor from closing them again.
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a process id that has been reaped and may belong to
  // another process.
  waited_ = true;
  if (WIFEXITED(status)) result_.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.termSignal = WTERMSIG(status);
  return result_;
}

ProcessResult runProcess(const ProcessLaunch& launch) { return RunningProcess(launch).Wait(); }

// An empty file gives an empty string; only a failed open throws.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tarvel::testing
