// The HTTP layer alone as a relay: every request goes unchanged to one upstream. Measures what
// the server, client and reverse proxy cost, without signing.
// Usage: relay <listen host:port> <upstream http://host:port>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "http/client.h"
#include "http/io_pool.h"
#include "http/reverse_proxy.h"
#include "http/server.h"

int main(int argc, char** argv) {
  using namespace tarvel::http;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen host:port> <upstream url>\n", argv[0]);
    return 2;
  }
  auto upstream = boost::urls::parse_absolute_uri(argv[2]);
  if (!upstream) {
    std::fprintf(stderr, "bad upstream url\n");
    return 2;
  }
  boost::urls::url target(*upstream);

  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  if (const char* t = std::getenv("RELAY_THREADS")) n = static_cast<unsigned>(std::atoi(t));
  IoPool pool(n);
  auto client = Client::New(pool.First(), {});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  ReverseProxy proxy(*client, [&](Request& out) {
    out.url.set_scheme(target.scheme());
    out.url.set_encoded_authority(target.encoded_authority());
    out.host = std::string(target.encoded_host_and_port());
  });
  Server server(pool, [&](ResponseWriter& w, Request& r) { return proxy.Serve(w, r); });
  if (auto r = server.Listen(argv[1]); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  boost::asio::co_spawn(pool.First(), server.Serve(), boost::asio::detached);
  pool.Run();
}
