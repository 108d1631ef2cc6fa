#include "cmd/serve.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "accesslog/line.h"
#include "accesslog/writer.h"
#include "cmd/admin.h"
#include "cmd/console.h"
#include "cmd/show_error.h"
#include "cmd/shutdown.h"
#include "cmd/tls_patch.h"
#include "credentials/credentials.h"
#include "http/io_pool.h"
#include "http/router.h"
#include "http/server.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "notify/notify.h"
#include "notify/watchdog.h"
#include "proxy/proxy.h"

namespace tarvel::cmd {
namespace {

namespace asio = boost::asio;

// The adjusted client settings, or none when no TLS option asks for them.
std::optional<http::ClientOptions> clientSettings(const Settings& s) {
  std::optional<http::ClientOptions> client;
  if (s.ombrixInsecure) client = patchTLSClientConfig(client, insecurePatch).value();
  if (!s.ombrixCACertFile.empty()) {
    auto patched = patchTLSClientConfig(client, caFilePatch(s.ombrixCACertFile));
    if (!patched) {
      // Not a refusal: the upstream is then reached with the system's roots only.
      logger::Error(patched.error().message());
      client.reset();
    } else {
      client = std::move(*patched);
    }
  }
  return client;
}

// The access log: every answered request's line, the file reopened on SIGHUP. The server's
// sink shares the writer, which writes out what is queued once its last user has gone (the
// event loops' last connections). Gives what stops the reopening.
std::function<void()> openAccessLog(const std::string& path, http::ServerOptions& options,
                                    metrics::Metrics* counted) {
  auto opened = accesslog::OpenWriter(path);
  if (!opened) showError(false, "%v", opened.error());
  std::shared_ptr<accesslog::Writer> log = std::move(*opened);
  auto reopening = accesslog::ReopenOnHangup(*log);
  if (!reopening) showError(false, "%v", reopening.error());
  options.onAnswered = [log](const http::RequestRecord& r) {
    log->Append(accesslog::FormatLine(r));
  };
  if (counted != nullptr) {
    counted->AddCounter("tarvel_gw_access_log_dropped_lines_total",
                        "Access log lines dropped because the log could not keep up",
                        [log] { return static_cast<double>(log->Dropped()); });
  }
  return std::move(*reopening);
}

}  // namespace

int serve(const Settings& s, Sources sources, const Limits& limits) {
  auto created = proxy::NewProxy(s.ombrixEndpoint, sources.creds, sources.key);
  if (!created) showError(false, "failed to create proxy: %v", created.error());
  std::unique_ptr<proxy::Proxy> p = std::move(*created);
  p->Region = s.region;
  const auto mode = proxy::ChecksumModeNamed(s.checksumMode);
  if (!mode) showError(false, "invalid checksum mode %q: forward or verify", s.checksumMode);
  p->checksumMode = *mode;
  const auto adjusted = clientSettings(s);

  http::IoPool pool(std::max(1u, std::thread::hardware_concurrency()));
  http::ClientOptions options;
  if (adjusted) {
    options = *adjusted;
  } else {
    options.proxy = http::ProxyConfig::FromEnvironment();
  }
  options.responseTimeout = limits.upstreamTimeout;
  auto client = http::Client::New(pool.First(), std::move(options));
  if (!client) showError(false, "failed to create proxy: %v", client.error());
  p->SetUpstream(*client);
  if (adjusted) p->Client = *client;
  credentials::SetDefaultCredContext(credentials::CredContext{*client, ""});

  ShutdownQueue queue(pool.First());
  http::Handler handler = [&p](http::ResponseWriter& w, http::Request& r) {
    return p->Handle(w, r);
  };
  if (s.exitEndpoint) {
    handler = [&p, &queue](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      const auto route =
          http::ChooseRoute(r.method, r.url.encoded_path(), r.url.encoded_query(), kExitPath);
      switch (route.kind) {
        case http::Route::Kind::kExit:
          co_await exitHandler(queue, w);
          break;
        case http::Route::Kind::kRedirect:
          w.header().Set("Location", route.location);
          co_await w.WriteHeader(route.status, 0);
          break;
        case http::Route::Kind::kProxy:
          co_await p->Handle(w, r);
          break;
      }
    };
  }
  raiseDescriptorLimit();
  // Counting starts before the first connection; it stops only once every loop has ended.
  std::unique_ptr<metrics::Metrics> counted;
  if (!s.metricsEndpoint.empty()) {
    counted = std::make_unique<metrics::Metrics>();
    metrics::Install(counted.get());
  }
  http::ServerOptions serverOptions = limits.server;
  std::function<void()> stopReopening;
  if (!s.accessLog.empty()) stopReopening = openAccessLog(s.accessLog, serverOptions, counted.get());
  http::Server server(pool, std::move(handler), serverOptions);

  if (auto r = server.Listen(s.localEndpoint); !r) {
    showError(false, "unable to listen on %s: %v", s.localEndpoint, r.error());
  }
  std::unique_ptr<http::Server> admin;
  if (counted) {
    auto started = StartAdmin(pool, s.metricsEndpoint, limits.server, *counted,
                              SigningSources{sources.creds, sources.key, p->Client});
    if (!started) showError(false, "unable to listen on %s: %v", s.metricsEndpoint, started.error());
    admin = std::move(*started);
  }
  if (s.localCertFile.empty() != s.localKeyFile.empty()) {
    showError(true, "both TLS certificate and key files must be specified");
  }
  if (!s.localCertFile.empty()) {
    if (auto r = server.UseTLS(s.localCertFile, s.localKeyFile); !r) {
      showError(false, "failed to load TLS certificate/key pair: %v", r.error());
    }
  }

  std::signal(SIGPIPE, SIG_IGN);  // a vanished peer is an error on its socket, not the end
  if (s.exitEndpoint) {
    // The process ends once the shutdown has finished, or has overrun its limit, so requests
    // in flight get their answers.
    asio::co_spawn(pool.First(),
                   shutdownTask(queue, server, kShutdownLimit, [&pool](bool) { pool.Stop(); }),
                   asio::detached);
  }
  writeStdout(
      Format("proxy server started at %s, forwarding to %s", s.localEndpoint, s.ombrixEndpoint));
  // The start-up line has no line feed of its own; access log lines on standard output each
  // start a line. No request has been accepted yet, so this comes first.
  if (s.accessLog == "-") writeStdout("\n");
  asio::co_spawn(
      pool.First(),
      [&server, &pool, exitEnabled = s.exitEndpoint]() -> asio::awaitable<void> {
        const auto ec = co_await server.Serve();
        if (ec == asio::error::operation_aborted && exitEnabled) co_return;  // shutting down
        if (ec && ec != asio::error::operation_aborted) {
          logger::Errorf("error during server: %v", ec.message());
        }
        pool.Stop();
      },
      asio::detached);

  // systemd: ready now that the listener accepts, and a watchdog over every loop if asked for.
  notify::Watchdog watchdog;
  if (const auto interval = notify::WatchdogInterval()) {
    watchdog = notify::StartWatchdog(pool.Loops(), *interval);
  }
  if (const auto ec = notify::Ready()) logger::Errorf("failed to notify systemd: %v", ec.message());

  pool.Run();
  // The upstream client's idle connections belong to the pool's event loops: everything that
  // holds the client lets go of it while those loops still exist.
  credentials::SetDefaultCredContext({});
  p.reset();
  admin.reset();
  metrics::Install(nullptr);
  if (stopReopening) stopReopening();
  return 0;
}

}  // namespace tarvel::cmd
