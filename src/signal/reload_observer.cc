#include "signal/reload_observer.h"

#include <atomic>
#include <memory>
#include <utility>

namespace tarvel::signal {
namespace {

// Replaced whole, never changed in place: the loops read it from their own threads.
std::atomic<std::shared_ptr<const ReloadObserver>> observer;

}  // namespace

void ObserveReloads(ReloadObserver o) {
  observer.store(o ? std::make_shared<const ReloadObserver>(std::move(o)) : nullptr);
}

void ReportReload(bool started) {
  if (const auto o = observer.load()) (*o)(started);
}

}  // namespace tarvel::signal
