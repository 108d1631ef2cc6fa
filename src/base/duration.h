// Durations as "300ms", "-1.5h", "2h45m": decimal numbers with optional fractions, each
// with a unit (ns, us or µs, ms, s, m, h), an optional leading sign; "0" needs no unit.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace tarvel {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tarvel
