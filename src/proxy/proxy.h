// The gateway's request handler. One request, in order: refuse what must not be forwarded, take
// the gateway's credentials, prepare the upload, build the outbound request, point it at the
// upstream and sign it anew, exchange it, relay the answer or map the failure. The client's own
// signature and keys are never looked at.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/error.h"
#include "credentials/credentials.h"
#include "creds/creds.h"
#include "http/client.h"
#include "http/handler.h"
#include "proxy/checksum_mode.h"
#include "ssec/key.h"

namespace tarvel::proxy {

class Proxy {
 public:
  boost::asio::awaitable<void> Handle(http::ResponseWriter& w, http::Request& r);

  // The client for the upstream and for credential retrieval; set before serving begins.
  void SetClient(std::shared_ptr<http::Client> client);
  // The client for the upstream alone; credential retrieval then uses Client, when set by
  // start-up because it adjusted the TLS settings, else the default client.
  void SetUpstream(std::shared_ptr<http::Client> client) { upstream_ = std::move(client); }

  std::shared_ptr<ssec::Key> k;     // null: no SSE-C key
  std::shared_ptr<creds::Creds> c;  // never null
  std::string ep;                   // the endpoint as configured
  std::shared_ptr<http::Client> Client;
  std::string Region;
  ChecksumMode checksumMode = ChecksumMode::kForward;

 private:
  friend Result<std::unique_ptr<Proxy>> NewProxy(std::string endpoint,
                                                 std::shared_ptr<creds::Creds> creds,
                                                 std::shared_ptr<ssec::Key> key);
  boost::asio::awaitable<void> forward(http::ResponseWriter& w, http::Request& r,
                                       const credentials::Value& v) const;
  // Points the request at the upstream, adds the SSE-C fields and signs it with `v`.
  void sign(http::Request& out, const credentials::Value& v) const;

  boost::urls::url endpoint_;
  boost::urls::url origin_;  // the endpoint's scheme and authority
  bool express_ = false;
  std::shared_ptr<http::Client> upstream_;
};

Result<std::unique_ptr<Proxy>> NewProxy(std::string endpoint, std::shared_ptr<creds::Creds> creds,
                                        std::shared_ptr<ssec::Key> key);

}  // namespace tarvel::proxy
