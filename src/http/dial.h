// A new connection to the upstream: through a proxy from the settings (CONNECT for https), then
// TLS, each step time-limited. Internal to the upstream client.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url.hpp>

#include "base/error.h"
#include "http/client.h"
#include "http/upstream_conn.h"

namespace tarvel::http {

// The connection lives in the calling coroutine's event loop, watched by `watchdog`.
boost::asio::awaitable<Result<std::unique_ptr<Conn>>> Dial(const boost::urls::url& target,
                                                           const ClientOptions& options,
                                                           boost::asio::ssl::context& tls,
                                                           std::shared_ptr<Watchdog> watchdog);

}  // namespace tarvel::http
