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
#include "http/io_pool.h"
#include "http/server.h"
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

// The admin listener at `address`, serving on the pool's loops until it is closed or the loops
// stop. Requests to it are not counted in the metrics.
Result<std::unique_ptr<http::Server>> StartAdmin(http::IoPool& pool, const std::string& address,
                                                 http::ServerOptions options,
                                                 const metrics::Metrics& m, SigningSources s);

}  // namespace tarvel::cmd
