// The reloads of several loops, each started by the same SIGHUP, told to the service manager
// as one: RELOADING=1 when the first begins, READY=1 once the last one in progress has ended.
#pragma once

#include <functional>
#include <mutex>

namespace tarvel::notify {

class ReloadTracker {
 public:
  // `reloading` is called when the first reload begins, `ready` when none is left in progress.
  ReloadTracker(std::function<void()> reloading, std::function<void()> ready);

  // A reload began (true) or ended (false); from any thread. An end without a beginning is
  // ignored.
  void Observe(bool started);

 private:
  std::function<void()> reloading_;
  std::function<void()> ready_;
  // Held while calling out too, so that the messages go in the order the count changed.
  std::mutex mu_;
  int inProgress_ = 0;
};

// Has the reload loops' SIGHUP reloads (signal::ObserveReloads) reported to the service
// manager through one tracker. For start-up, before the loops start.
void ReportReloads();

}  // namespace tarvel::notify
