// Asio's side of the upstream TLS settings: the client context and per-connection set-up.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.h"
#include "http/tls_client.h"

namespace tarvel::http {

using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A client context for TLS 1.2 and later. Unless insecureSkipVerify, the server's chain must
// lead to a certificate of the roots (the system's when none are given); any certificate of
// the pool is a trust anchor, even when it is not self-signed.
Result<boost::asio::ssl::context> NewTLSClientContext(const TLSClientConfig& config);

// Prepares a stream for one connection, before its handshake: the server name (SNI) for a DNS
// name, not for an IP literal; unless insecureSkipVerify, the certificate must be for the host
// (a DNS name against DNS names, an IP literal, bracketed or not, against IP addresses).
Result<void> PrepareTLSStream(TLSStream& stream, std::string_view host, bool insecureSkipVerify);

// Why verification of the server's certificate failed ("hostname mismatch", "unable to get
// local issuer certificate", ...), or "" when it did not fail or was not asked for.
std::string TLSVerifyError(TLSStream& stream);

}  // namespace tarvel::http
