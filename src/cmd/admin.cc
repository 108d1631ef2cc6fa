/*
 * Serves the admin endpoints over HTTP. StartAdmin opens the listener and spawns its accept loop
 * on the pool, AdminHandler binds the metrics and signing sources to each request, and serveAdmin
 * picks the answer by method and path and sends it through reply. For /readyz it first awaits
 * NotReady, which may renew credentials, so that answer can take longer than the others.
 */
#include "cmd/admin.h"

#include <algorithm>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "credentials/credentials.h"
#include "logger/logger.h"

namespace tarvel::cmd {
namespace {

using boost::asio::awaitable;

awaitable<void> reply(http::ResponseWriter& w, std::string_view text, int status,
                      std::string_view contentType) {
  w.header().Set("Content-Type", contentType);
  w.header().Set("Cache-Control", "no-store");
  // The copy lives in the coroutine frame, so the body stays valid while the writes are suspended.
  const std::string body(text);
  if (co_await w.WriteHeader(status, static_cast<std::int64_t>(body.size()))) co_return;
  if (co_await w.Write(body)) co_return;
  co_await w.Finish();
}

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOK = "ok\n";
constexpr std::string_view kNotFound = "404 page not found\n";

}  // namespace

awaitable<std::optional<std::string>> NotReady(const SigningSources& s) {
  // A null key means none is configured and passes; a configured key that is still empty does not.
  if (s.key && s.key->Load()->empty()) co_return std::string("sse-c key: not loaded");
  const auto cache = s.creds ? s.creds->Load() : nullptr;
  if (!cache) co_return std::string("credentials: none loaded");
  // Usable cached credentials settle the matter without a renewal.
  if (cache->TryGetCached()) co_return std::nullopt;
  // Passed by pointer, so it must live in this frame until the await is over.
  const credentials::CredContext ctx{s.client, ""};
  auto got = co_await credentials::GetWithContext(cache, &ctx);
  if (!got) {
    std::string why = "credentials: " + got.error().message();
    // An error's text may span lines, and the reason must stay on one.
    std::replace_if(why.begin(), why.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    co_return why;
  }
  co_return std::nullopt;
}

namespace {

// A coroutine apart from the handler's closure, which it reads through references: the
// closure lives in the server as long as the listener.
awaitable<void> serveAdmin(const metrics::Metrics& m, const SigningSources& s,
                           http::ResponseWriter& w, http::Request& r) {
  const std::string_view path = r.url.encoded_path();
  if (r.method != "GET" && r.method != "HEAD") {
    co_await reply(w, kNotFound, 404, kText);
  } else if (path == "/metrics") {
    const std::string text = metrics::Exposition(m);
    co_await reply(w, text, 200, metrics::kExpositionType);
  } else if (path == "/healthz") {
    co_await reply(w, kOK, 200, kText);
  } else if (path == "/readyz") {
    const auto why = co_await NotReady(s);
    std::string text(kOK);
    int status = 200;
    if (why) {
      // A reason makes the status 503, with the reason itself as the body.
      text = *why + "\n";
      status = 503;
    }
    co_await reply(w, text, status, kText);
  } else {
    co_await reply(w, kNotFound, 404, kText);
  }
}

}  // namespace

http::Handler AdminHandler(const metrics::Metrics& m, SigningSources s) {
  // The closure owns s but only refers to m, so the metrics must outlive the handler.
  return [&m, s = std::move(s)](http::ResponseWriter& w, http::Request& r) {
    return serveAdmin(m, s, w, r);
  };
}

}  // namespace tarvel::cmd

namespace tarvel::cmd {

Result<std::unique_ptr<http::Server>> StartAdmin(http::IoPool& pool, const std::string& address,
                                                 http::ServerOptions options,
                                                 const metrics::Metrics& m, SigningSources s) {
  options.metrics = false;  // what it serves is about the S3 listener
  auto server = std::make_unique<http::Server>(pool, AdminHandler(m, std::move(s)), options);
  // Listening comes before the spawn, so that an address that cannot be opened is reported to the
  // caller rather than only logged.
  if (auto r = server->Listen(address); !r) return r.error();
  boost::asio::co_spawn(
      pool.First(),
      [admin = server.get()]() -> awaitable<void> {
        const auto ec = co_await admin->Serve();
        // Asio reports cancelled operations as operation_aborted, so an ordinary shutdown is not
        // logged as an error.
        if (ec && ec != boost::asio::error::operation_aborted) {
          logger::Errorf("error during metrics server: %v", ec.message());
        }
      },
      boost::asio::detached);
  return server;
}

}  // namespace tarvel::cmd
