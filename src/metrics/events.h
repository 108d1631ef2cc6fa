// What the request path counts: each call adds to the calling thread's own cells, so counting
// never makes event loops contend for a cache line. Nothing is counted until a Metrics is
// installed; then a call costs a few plain stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarvel::metrics {

enum class Count : std::uint8_t {
  kClientBytesIn,
  kClientBytesOut,
  kUpstreamBytesOut,
  kUpstreamBytesIn,
  kStreamingReframed,  // signed streaming uploads framed anew for the store
  kEnd
};

// Levels go up and down, possibly on different threads; their sum over threads is the level.
enum class Level : std::uint8_t {
  kRequestsInFlight,
  kClientConnections,
  kUpstreamConnections,  // open, idle or in use
  kUpstreamIdle,
  kEnd
};

// Why an exchange with the store failed before its answer (502 and 504).
enum class UpstreamFailure : std::uint8_t { kConnect, kTLS, kReset, kTimeout, kEnd };

// Why the gateway answered a request itself instead of forwarding it.
enum class Refusal : std::uint8_t {
  kFraming,      // ambiguous or malformed message framing or fields
  kMethod,       // a method never forwarded
  kTarget,       // a target that must not reach the store
  kLimits,       // time limits, head size and memory
  kLength,       // declared and actual lengths disagree
  kCredentials,  // no credentials to sign with
  kBody,         // an upload body that broke off or was malformed
  kEnd
};

// Whether a Metrics is installed: callers skip the work of measuring (clock reads) otherwise.
bool Counting();

void Add(Count what, std::uint64_t n = 1);
void Move(Level what, std::int64_t delta);

// One answered request; `status` 0 when none was sent.
void CountRequest(std::string_view method, int status, std::chrono::nanoseconds duration);
// From sending a request upstream to the store's answer head.
void ObserveUpstreamHead(std::chrono::nanoseconds wait);
void CountUpstreamFailure(UpstreamFailure why);
void CountRefusal(Refusal why);
// An upload whose declared checksum did not match; `algorithm` as the header names it.
void CountChecksumFailure(std::string_view algorithm);

// Rare events: reloads and credential retrievals.
enum class Source : std::uint8_t { kCredentialsFile, kSSECKeyFile, kEnd };
void CountReload(Source what, bool ok);
void CountCredentialRenewal(bool ok);
// The expiry of the credentials just fetched, when they have one.
void SetCredentialsExpiry(std::chrono::system_clock::time_point expiry);

}  // namespace tarvel::metrics
