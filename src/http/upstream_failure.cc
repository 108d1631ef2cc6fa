/*
 * Packs the failed step of a dial into an error_code and later maps an error to the kind the
 * metrics count. Both directions use DialFailure, so a dial error is recognised by comparing it
 * with a freshly built code.
 */
#include "http/upstream_failure.h"

#include <string>

#include <boost/asio/error.hpp>

namespace tarvel::http {
namespace {

class DialCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "dial"; }
  std::string message(int ev) const override {
    return ev == static_cast<int>(DialStep::kTLS) ? "TLS handshake failed" : "connect failed";
  }
};

// Categories are compared by address unless they carry an id, so there must be just this one
// instance.
const DialCategory& category() {
  static const DialCategory c;
  return c;
}

}  // namespace

boost::system::error_code DialFailure(DialStep step) {
  return {static_cast<int>(step), category()};
}

metrics::UpstreamFailure FailureKind(const Error& err) {
  if (err.code() == boost::asio::error::timed_out) return metrics::UpstreamFailure::kTimeout;
  if (err.code() == DialFailure(DialStep::kConnect)) return metrics::UpstreamFailure::kConnect;
  if (err.code() == DialFailure(DialStep::kTLS)) return metrics::UpstreamFailure::kTLS;
  return metrics::UpstreamFailure::kReset;
}

}  // namespace tarvel::http
