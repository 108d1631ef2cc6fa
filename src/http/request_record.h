// What the server and the handler note about one request while it is served: the access log's
// line and the request metrics are made from it once the answer has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvel::http {

struct RequestRecord {
  std::chrono::system_clock::time_point time;  // when the request head had arrived
  std::string remoteAddr;                      // "ip:port" of the client
  std::string method;                          // empty when no head could be read
  std::string target;                          // path and query exactly as the client sent them
  int status = 0;                              // 0: no answer was sent
  std::uint64_t bytesIn = 0;                   // head and body bytes read from the client
  std::uint64_t bytesOut = 0;                  // head and body bytes written to the client
  std::chrono::nanoseconds duration{0};        // from the head's arrival to the answer's end
  // From sending the request upstream to the store's answer head; none without an exchange.
  std::optional<std::chrono::nanoseconds> upstream;
  std::string upstreamRequestID;  // the store's x-amz-request-id, when it sent one
  // Why the gateway refused or failed the request, in one line; empty when it did neither.
  std::string reason;
};

}  // namespace tarvel::http
