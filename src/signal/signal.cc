#include "signal/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvel::signal {
namespace {

struct FanOut {
  std::mutex mu;
  std::vector<std::weak_ptr<Queue>> queues;
  std::once_flag subscribed;
};

// Never destroyed: the forwarder may still run while the process exits.
FanOut& fanOut() {
  static FanOut* state = new FanOut;
  return *state;
}

// The subscription: one pending delivery per signal number; the handler writes the
// signal's number into a pipe that the forwarder reads.
std::array<std::atomic<bool>, NSIG> pendingDelivery{};
int pipeWrite = -1;

extern "C" void onSignal(int sig) {
  const int savedErrno = errno;
  if (sig > 0 && sig < NSIG && !pendingDelivery[sig].exchange(true)) {
    const auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(pipeWrite, &byte, 1);
  }
  errno = savedErrno;
}

void deliver(int sig) {
  FanOut& f = fanOut();
  std::lock_guard lock(f.mu);
  std::erase_if(f.queues, [sig](const std::weak_ptr<Queue>& w) {
    auto q = w.lock();
    if (!q) return true;
    q->TryPut(sig);
    return false;
  });
}

void forward(int pipeRead) {
  for (;;) {
    unsigned char byte;
    const ssize_t n = ::read(pipeRead, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pendingDelivery[byte].store(false);
    deliver(byte);
  }
}

void subscribe(std::initializer_list<int> signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // The handler must never block on a full pipe; one byte per signal number fits anyway.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  pipeWrite = fds[1];
  std::thread(forward, fds[0]).detach();

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
  }
}

}  // namespace

std::shared_ptr<Queue> Listen(std::initializer_list<int> signals) {
  auto queue = std::make_shared<Queue>();
  FanOut& f = fanOut();
  {
    std::lock_guard lock(f.mu);
    f.queues.push_back(queue);
  }
  std::call_once(f.subscribed, subscribe, signals);
  return queue;
}

}  // namespace tarvel::signal
