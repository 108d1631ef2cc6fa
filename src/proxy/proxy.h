// The gateway's request handler: takes the gateway's credentials, prepares streaming uploads,
// and hands every request to a reverse proxy whose rewrite step points it at the upstream and
// signs it anew. The client's own signature and keys are never looked at.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/error.h"
#include "creds/creds.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/reverse_proxy.h"
#include "ssec/key.h"

namespace tarvel::proxy {

class Proxy {
 public:
  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The client for the upstream and for credential retrieval: set by start-up when it
  // adjusted the TLS settings, else the default client. Set before serving begins.
  void SetClient(std::shared_ptr<http::Client> client);

  std::unique_ptr<http::ReverseProxy> rp;
  std::shared_ptr<ssec::Key> k;      // null: no SSE-C key
  std::shared_ptr<creds::Creds> c;   // never null
  std::string ep;                    // the endpoint as configured
  std::shared_ptr<http::Client> Client;
  std::string Region;

 private:
  friend Result<std::unique_ptr<Proxy>> NewProxy(std::string endpoint,
                                                 std::shared_ptr<creds::Creds> creds,
                                                 std::shared_ptr<ssec::Key> key);
  void rewrite(http::Request& out) const;

  boost::urls::url endpoint_;
  bool express_ = false;
};

Result<std::unique_ptr<Proxy>> NewProxy(std::string endpoint, std::shared_ptr<creds::Creds> creds,
                                        std::shared_ptr<ssec::Key> key);

}  // namespace tarvel::proxy
