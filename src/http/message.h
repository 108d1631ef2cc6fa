// Requests and responses as the gateway's handlers, rewrite step and signers see them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "http/attributes.h"
#include "http/body.h"
#include "http/header.h"
#include "http/request_record.h"

namespace tarvel::http {

struct Request {
  std::string method;
  boost::urls::url url;    // inbound: origin form (path and query); outbound: absolute
  std::string requestURI;  // the request target exactly as the client sent it (inbound)
  Header header;           // without Host, which is `host`
  std::string host;
  std::int64_t contentLength = 0;  // -1: unknown
  std::vector<std::string> transferEncoding;
  // Names announced before the body, values filled in when the body ends.
  std::shared_ptr<Header> trailer;
  std::unique_ptr<Body> body;  // null: no body
  std::string remoteAddr;      // "ip:port" of the client (inbound)
  Attributes attrs;            // set by the handler, read by the rewrite hook
  // What the handler adds for the access log: its reason, the exchange's time and request id.
  // Null when nobody keeps records.
  RequestRecord* record = nullptr;
};

struct Response {
  int status = 200;
  std::string reason;
  Header header;
  std::int64_t contentLength = -1;  // -1: unknown
  std::vector<std::string> transferEncoding;
  std::shared_ptr<Header> trailer;
  std::unique_ptr<Body> body;  // null: no body
};

}  // namespace tarvel::http
