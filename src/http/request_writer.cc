#include "http/request_writer.h"

#include <algorithm>
#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.h"
#include "http/chunk_framing.h"
#include "http/write_all.h"

namespace tarvel::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;

namespace {

constexpr std::size_t kCopyBuffer = 64 << 10;

// One pass per text with one comparison per byte in the usual case: the checks run on every
// field of every request.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= '\r' && (c == '\r' || c == '\n' || c == '\0');
  });
}

bool validFieldName(std::string_view n) {
  return std::none_of(n.begin(), n.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0')) || c == ':';
  });
}

// Sends the request body: exactly contentLength bytes, or chunked with the trailer. Each write
// that the upstream takes puts off its time limit.
awaitable<error_code> writeBody(Stream& s, Body& body, std::int64_t contentLength, bool chunked,
                                std::string probed, std::shared_ptr<Header> trailer,
                                std::shared_ptr<Watch> watch, std::chrono::milliseconds limit) {
  // A small body needs no large buffer; none is cleared before use.
  const std::size_t size =
      contentLength > 0
          ? std::min<std::size_t>(kCopyBuffer, static_cast<std::size_t>(contentLength))
          : kCopyBuffer;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  std::int64_t sent = 0;
  error_code ec;
  auto send = [&](const char* data, std::size_t n) -> awaitable<error_code> {
    error_code wec;
    if (chunked) {
      const ChunkSizeLine size(n);
      const std::array<asio::const_buffer, 3> parts{asio::buffer(size.View()),
                                                    asio::buffer(data, n), asio::buffer(kChunkEnd)};
      wec = co_await WriteAll(s, parts);
    } else {
      wec = co_await WriteAll(s, asio::buffer(data, n));
    }
    watch->ArmFor(limit);
    sent += static_cast<std::int64_t>(n);
    co_return wec;
  };
  if (!probed.empty()) {
    if ((ec = co_await send(probed.data(), probed.size()))) co_return ec;
  }
  for (;;) {
    std::span<char> dst(buf.get(), size);
    if (!chunked) {
      const std::int64_t left = contentLength - sent;
      if (left <= 0) break;
      if (static_cast<std::int64_t>(dst.size()) > left)
        dst = dst.first(static_cast<std::size_t>(left));
    }
    auto r = co_await body.Read(dst);
    if (r.n > 0) {
      if ((ec = co_await send(buf.get(), r.n))) co_return ec;
    }
    if (IsEnd(r.ec)) break;
    if (r.ec) co_return r.ec;
  }
  if (!chunked && sent != contentLength) {
    co_return error_code(bhttp::error::partial_message);
  }
  if (chunked) {
    // Announced fields the body left without a value are not sent.
    std::string last;
    AppendLastChunk(last, trailer.get(), [](const Header::Field& f) { return !f.value.empty(); });
    ec = co_await WriteAll(s, asio::buffer(last));
  }
  co_return ec;
}

}  // namespace

std::optional<Error> WriteHead(Outgoing& o, const Request& req, bool viaHTTPProxy) {
  const auto& url = req.url;
  std::string& head = o.head;
  head.reserve(256 + req.header.Fields().size() * 64);
  head += req.method;
  head += ' ';
  if (viaHTTPProxy) {
    head += url.buffer();
  } else if (url.encoded_target().empty()) {
    head += '/';
  } else {
    head += url.encoded_target();
  }
  head += " HTTP/1.1\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  field("Host", req.host.empty() ? std::string_view(url.encoded_host_and_port()) : req.host);
  bool trailerAnnounced = false;
  for (const auto& f : req.header.Fields()) {
    if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding") ||
        EqualFold(f.name, "Host")) {
      continue;
    }
    // A line break inside a field would let one request smuggle in another.
    if (!validFieldName(f.name)) return MakeError("invalid header field name %q", f.name);
    if (!validFieldValue(f.value)) return MakeError("invalid value of header field %q", f.name);
    if (EqualFold(f.name, "Connection") && EqualFold(f.value, "close")) o.closeAfter = true;
    if (EqualFold(f.name, "Trailer")) trailerAnnounced = true;
    field(f.name, f.value);
  }
  if (o.chunked) {
    field("Transfer-Encoding", "chunked");
    if (req.trailer && !trailerAnnounced) {
      std::string names;
      for (const auto& f : req.trailer->Fields()) names += (names.empty() ? "" : ",") + f.name;
      if (!names.empty()) field("Trailer", names);
    }
  } else if (o.hasBody) {
    field("Content-Length", std::to_string(req.contentLength));
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
             req.header.Has("Content-Length")) {
    // A Content-Length the request names (and a signature may cover) is sent, even at 0.
    field("Content-Length", "0");
  }
  head += "\r\n";
  return std::nullopt;
}

// The body is closed as soon as it is sent or has failed, so that what it holds goes back.
awaitable<error_code> WriteAndClose(Stream& s, Body& body, std::int64_t contentLength, bool chunked,
                                    std::string probed, std::shared_ptr<Header> trailer,
                                    std::shared_ptr<Watch> watch, std::chrono::milliseconds limit) {
  const error_code ec = co_await writeBody(s, body, contentLength, chunked, std::move(probed),
                                           std::move(trailer), std::move(watch), limit);
  co_await body.Close();
  co_return ec;
}

}  // namespace tarvel::http
