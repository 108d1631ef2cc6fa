// The steps of the outbound rewrite that need nothing but the request and the endpoint: each
// is small and tested on its own.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "http/header.h"
#include "http/message.h"

namespace tarvel::proxy {

// a and b joined with exactly one slash between them; "" and "" give "/".
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// The endpoint's query first, then the request's, joined by "&" when both are there.
std::string joinQuery(std::string_view endpointQuery, std::string_view requestQuery);

// The query without the parameters of a presigned URL: they authenticate the client to the
// gateway, and the gateway signs in the header instead.
std::string withoutPresignParams(std::string_view rawQuery);

// The endpoint's scheme and authority alone, which outbound URLs start from; empty when the
// endpoint lacks either.
boost::urls::url endpointOrigin(boost::urls::url_view endpoint);

// Points the request at the endpoint: scheme, host, joined path and query. `origin` is
// endpointOrigin(endpoint), made once.
void rewriteTarget(http::Request& out, boost::urls::url_view endpoint,
                   const boost::urls::url& origin);

// The three SSE-C headers for the 32-byte key, replacing whatever the client sent.
void setSSECHeaders(http::Header& h, std::string_view key);

// ECDSA streaming markers become their HMAC counterparts; the gateway signs with HMAC.
void mapECDSAMarker(http::Header& h);

}  // namespace tarvel::proxy
