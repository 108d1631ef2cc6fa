// Why an exchange with the upstream failed before its answer, as the metrics count it: a
// failed dial says which step failed, a response timeout carries timed_out, and anything else
// broke an open connection.
#pragma once

#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "metrics/events.h"

namespace tarvel::http {

enum class DialStep { kConnect = 1, kTLS };

// The code a dial failure carries.
boost::system::error_code DialFailure(DialStep step);

metrics::UpstreamFailure FailureKind(const Error& err);

}  // namespace tarvel::http
