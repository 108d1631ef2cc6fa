// Moving bytes from one plain TCP connection to another through a pipe with splice(2): they
// never enter user space. For bodies passed on as they are (a GET's answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/body.h"

namespace tarvel::http {

class Stream;
class Watch;

// Moves up to `n` bytes from `from`'s socket to `to`'s, taking no byte from `from` beyond the
// n-th. Stops at the first error on either side, or at the end of `from` (readEc eof); every
// byte taken from `from` before a read error reaches `to` first. `watch`, when given, limits
// each wait for `from` to `limit` (an expired wait ends with operation_aborted). Nullopt, with
// nothing moved, when splicing cannot be used here: no pipe to spare, SIGPIPE not ignored
// (splice has no MSG_NOSIGNAL), or the kernel refusing these sockets; the caller copies.
boost::asio::awaitable<std::optional<Moved>> Splice(Stream& from, Stream& to, std::uint64_t n,
                                                    Watch* watch, std::chrono::milliseconds limit);

// Pipes held at once, in use or kept for reuse; two descriptors each.
std::size_t PipesForDescriptors(std::size_t descriptors);

}  // namespace tarvel::http
