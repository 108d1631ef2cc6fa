#include "notify/reloads.h"

#include <memory>
#include <utility>

#include "notify/notify.h"
#include "signal/reload_observer.h"

namespace tarvel::notify {

ReloadTracker::ReloadTracker(std::function<void()> reloading, std::function<void()> ready)
    : reloading_(std::move(reloading)), ready_(std::move(ready)) {}

void ReloadTracker::Observe(bool started) {
  std::lock_guard lock(mu_);
  if (started) {
    if (inProgress_++ == 0) reloading_();
    return;
  }
  if (inProgress_ == 0) return;
  if (--inProgress_ == 0) ready_();
}

void ReportReloads() {
  // A failed message has nowhere to go from a reload loop; the manager's own timeout shows it.
  auto tracker = std::make_shared<ReloadTracker>([] { Reloading(); }, [] { Ready(); });
  signal::ObserveReloads([tracker](bool started) { tracker->Observe(started); });
}

}  // namespace tarvel::notify
