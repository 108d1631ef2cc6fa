// Fan-out of process signals (SIGHUP) to every background loop that listens for them.
#pragma once

#include <initializer_list>
#include <memory>

#include "signal/queue.h"

namespace tarvel::signal {

// Returns a new one-slot queue that receives every signal the forwarder passes on.
// The first call subscribes to the signals it names and starts the forwarder; signals
// named by later calls are not added. Until the first call, the signals keep their
// default action.
//
// The forwarder never waits on a queue: when a queue's slot is taken the signal is
// dropped for that queue, since its reader will act on the pending one anyway. A queue
// whose last owner let it go is withdrawn. So a loop that stopped reading cannot stall
// the others or later Listen calls.
std::shared_ptr<Queue> Listen(std::initializer_list<int> signals);

}  // namespace tarvel::signal
