// The admin listener's answers: the metrics, liveness and readiness. It listens apart from the
// S3 listener, so no bucket name can collide with these paths.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "creds/creds.h"
#include "http/client.h"
#include "http/handler.h"
#include "metrics/metrics.h"
#include "ssec/key.h"

namespace tarvel::cmd {

// What signing a request needs.
struct SigningSources {
  std::shared_ptr<creds::Creds> creds;
  std::shared_ptr<ssec::Key> key;        // null: none configured
  std::shared_ptr<http::Client> client;  // for a renewal; null: the default one
};

// Why a request could not be signed now, in one line; nothing when it could. Credentials that
// are due are renewed here, as a request would.
boost::asio::awaitable<std::optional<std::string>> NotReady(const SigningSources& s);

// GET or HEAD /metrics, /healthz, /readyz; 404 for anything else.
http::Handler AdminHandler(const metrics::Metrics& m, SigningSources s);

}  // namespace tarvel::cmd
