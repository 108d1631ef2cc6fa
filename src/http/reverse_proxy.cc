/*
 * Forwards a request upstream and streams the answer back. Serve moves the inbound request into an
 * outbound one, strips the fields meant for a single connection, lets the aim_ hook adjust it, and
 * then relays the response piece by piece. The order matters: the client's wish for trailers is
 * read before its header is moved and stripped, and the hook runs after the stripping, so fields
 * it adds are kept.
 */
#include "http/reverse_proxy.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/container/small_vector.hpp>

#include "base/ascii.h"
#include "http/std_log.h"

namespace tarvel::http {
namespace {

using boost::asio::awaitable;

// Te and Trailer are listed too; PrepareOutbound and RelayResponse put them back where they are
// still needed.
constexpr std::string_view kHopByHop[] = {"Connection",
                                          "Proxy-Connection",
                                          "Keep-Alive",
                                          "Proxy-Authenticate",
                                          "Proxy-Authorization",
                                          "Te",
                                          "Trailer",
                                          "Transfer-Encoding",
                                          "Upgrade"};

// Splitting at the last colon keeps IPv6 whole: "[::1]:5000" gives "::1". Without a colon the
// entire text is the host.
std::string clientIP(std::string_view remoteAddr) {
  const auto colon = remoteAddr.rfind(':');
  std::string_view host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

bool AsksForTrailers(const Header& h) {
  bool yes = false;
  for (auto v : h.Values("Te")) {
    ForEachListItem(v, [&](std::string_view t) { yes = yes || EqualFold(t, "trailers"); });
  }
  return yes;
}

// Leaves `in` without its URL, header, host and body. The method is copied because Serve still
// reads it after the exchange. Both requests share one trailer object, so values filled in when
// the body ends are seen through either.
Request OutboundRequest(Request& in) {
  Request out;
  out.method = in.method;
  out.url = std::move(in.url);
  out.requestURI = in.requestURI;
  out.header = std::move(in.header);
  out.host = std::move(in.host);
  out.contentLength = in.contentLength;
  out.transferEncoding = std::move(in.transferEncoding);
  out.trailer = in.trailer;
  out.body = std::move(in.body);
  out.remoteAddr = in.remoteAddr;
  out.attrs = std::move(in.attrs);
  return out;
}

void PrepareOutbound(Request& out, bool trailers) {
  RemoveHopByHopHeaders(out.header);
  // Must follow the removal, which would delete Te again.
  if (trailers) out.header.Set("Te", "trailers");
  if (!out.remoteAddr.empty()) {
    std::string xff;
    for (auto v : out.header.Values("X-Forwarded-For")) {
      xff += v;
      xff += ", ";
    }
    xff += clientIP(out.remoteAddr);
    out.header.Set("X-Forwarded-For", xff);
  }
}

// A coroutine of its own: one frame holding both the request and the response outgrows the
// per-thread frame cache.
awaitable<void> RelayResponse(ResponseWriter& w, Response& resp, bool head) {
  Header& h = w.header();
  std::vector<std::string> announced;  // Trailer is hop-by-hop, yet the client needs it
  // Copied as strings, since the fields they come from are deleted before the names are added
  // back.
  for (auto v : resp.header.Values("Trailer")) announced.emplace_back(v);
  h = std::move(resp.header);
  RemoveHopByHopHeaders(h);
  for (const auto& v : announced) h.Add("Trailer", v);

  if (auto ec = co_await w.WriteHeader(resp.status,
                                       head && resp.contentLength < 0 ? -1 : resp.contentLength)) {
    if (resp.body) co_await resp.body->Close();
    co_return;
  }
  if (resp.body) {
    // None is cleared before use.
    const std::size_t size = CopyBufferSize(resp.contentLength);
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
      auto r = co_await resp.body->Read(std::span<char>(buf.get(), size));
      // Bytes are written before the result code is looked at, since one read can bring both data
      // and the end.
      if (r.n > 0) {
        if (auto ec = co_await w.Write(std::span<const char>(buf.get(), r.n))) {
          co_await resp.body->Close();  // the client went away: so does the upstream exchange
          break;
        }
      }
      if (IsEnd(r.ec)) {
        // Trailer values are complete only once the body has ended, so they are looked at here and
        // not with the head.
        co_await w.Finish(resp.trailer && !resp.trailer->Empty() ? resp.trailer.get() : nullptr);
        break;
      }
      if (r.ec) {
        Logf("http: proxy error: read upstream body: %v", r.ec.message());
        // The status line has already been handed to the writer, so this failure can no longer
        // become a 502.
        w.Abort();
        break;
      }
    }
  }
}

void RemoveHopByHopHeaders(Header& h) {
  // One pass over the fields; most messages name nothing in Connection. The lengths differ
  // for most names, so most fields are told apart without a comparison.
  const auto isHopByHop = [](std::string_view name) {
    return std::any_of(std::begin(kHopByHop), std::end(kHopByHop), [&](std::string_view n) {
      return n.size() == name.size() && EqualFold(name, n);
    });
  };
  // Views stay valid while the Connection field itself goes: a header never moves its text.
  boost::container::small_vector<std::string_view, 4> named;
  bool any = false;
  for (const auto& f : h.Fields()) {
    any = any || isHopByHop(f.name);
    // Ten is the length of "Connection"; the cheap size test spares most fields the comparison.
    if (f.name.size() == 10 && EqualFold(f.name, "Connection")) {
      ForEachListItem(f.value, [&](std::string_view t) { named.emplace_back(t); });
    }
  }
  // Connection is itself in the list, so when nothing was found no names were collected either.
  if (!any) return;
  // Deletion waits for a second pass because a field may stand before the Connection field that
  // names it. "Connection: close, X-Foo" also removes X-Foo.
  h.DelIf([&](std::string_view name) {
    return isHopByHop(name) || std::any_of(named.begin(), named.end(), [&](std::string_view n) {
             return EqualFold(name, n);
           });
  });
}

int FailedExchangeStatus(const tarvel::Error& err) {
  // A timeout is reported as 504 Gateway Timeout, every other failure as 502 Bad Gateway.
  return err.code() == boost::asio::error::timed_out ? 504 : 502;
}

awaitable<void> ReverseProxy::Serve(ResponseWriter& w, Request& in) {
  const bool trailers = AsksForTrailers(in.header);
  Request out = OutboundRequest(in);
  PrepareOutbound(out, trailers);
  aim_(out);
  auto result = co_await client_->Do(out);
  if (!result) {
    // The body may still be held here after a failed exchange; it is closed before the error
    // answer is written.
    if (out.body) co_await out.body->Close();
    Logf("http: proxy error: %v", result.error());
    co_await w.WriteHeader(FailedExchangeStatus(result.error()), 0);
    co_return;
  }
  co_await RelayResponse(w, *result, in.method == "HEAD");
  if (out.body) co_await out.body->Close();
}

}  // namespace tarvel::http
