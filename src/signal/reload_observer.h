// One process-wide observer of the reloads that SIGHUP starts in the reload loops, so that
// something outside the loops (the service manager's status) can follow them.
#pragma once

#include <functional>

namespace tarvel::signal {

// Called with true when a loop begins its SIGHUP reload and with false when it has ended, from
// the loop's thread; loops reload independently, so calls from several threads may overlap.
using ReloadObserver = std::function<void(bool started)>;

// Sets the observer (an empty one removes it). Meant for start-up, before any loop starts; a
// reload already under way may still report to the one it began with.
void ObserveReloads(ReloadObserver observer);

// Tells the observer, if any, that a reload begins (true) or ended (false).
void ReportReload(bool started);

}  // namespace tarvel::signal
