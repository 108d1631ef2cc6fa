#include "http/request_writer.h"

#include <algorithm>
#include <array>
#include <limits>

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

// Where the request body goes: the socket, as exactly contentLength bytes or in chunks. Each
// write that the upstream takes puts off its time limit.
struct BodySink {
  Stream& s;
  std::int64_t contentLength;
  bool chunked;
  std::shared_ptr<Watch> watch;
  std::chrono::milliseconds limit;
  std::int64_t sent = 0;

  // Bytes still to send of a declared length.
  std::int64_t Left() const { return contentLength - sent; }

  // Sends the pieces in one write; in chunked coding, as one chunk.
  awaitable<error_code> Send(std::span<const asio::const_buffer> pieces) {
    const std::size_t n = asio::buffer_size(pieces);
    const ChunkSizeLine size(n);
    std::array<asio::const_buffer, Lent::kMaxParts + 2> parts;
    std::size_t count = 0;
    if (chunked) parts[count++] = asio::buffer(size.View());
    for (const auto& p : pieces) parts[count++] = p;
    if (chunked) parts[count++] = asio::buffer(kChunkEnd);
    const error_code ec =
        co_await WriteAll(s, std::span<const asio::const_buffer>(parts.data(), count));
    watch->ArmFor(limit);
    sent += static_cast<std::int64_t>(n);
    co_return ec;
  }
};

// Any other body is read into a buffer of the writer's, a piece at a time.
awaitable<error_code> sendRead(BodySink& sink, Body& body) {
  // None is cleared before use.
  const std::size_t size = CopyBufferSize(sink.contentLength);
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    std::span<char> dst(buf.get(), size);
    if (!sink.chunked) {
      const std::int64_t left = sink.Left();
      if (left <= 0) break;
      if (static_cast<std::int64_t>(dst.size()) > left)
        dst = dst.first(static_cast<std::size_t>(left));
    }
    auto r = co_await body.Read(dst);
    if (r.n > 0) {
      const asio::const_buffer piece = asio::buffer(buf.get(), r.n);
      if (const error_code ec = co_await sink.Send(std::span(&piece, 1))) co_return ec;
    }
    if (IsEnd(r.ec)) break;
    if (r.ec) co_return r.ec;
  }
  co_return error_code{};
}

// A body that lends its bytes goes out straight from its buffers; bytes beyond a declared
// length are not sent.
awaitable<error_code> sendLent(BodySink& sink, Body& body, Lent lent) {
  for (;;) {
    std::array<asio::const_buffer, Lent::kMaxParts> pieces;
    std::size_t count = 0;
    std::int64_t room = sink.chunked ? std::numeric_limits<std::int64_t>::max() : sink.Left();
    for (std::size_t i = 0; i < lent.count; ++i) {
      const auto k =
          static_cast<std::size_t>(std::min(static_cast<std::int64_t>(lent.parts[i].size()), room));
      if (k > 0) pieces[count++] = asio::buffer(lent.parts[i].data(), k);
      room -= static_cast<std::int64_t>(k);
    }
    if (count > 0) {
      if (const error_code ec = co_await sink.Send(std::span(pieces.data(), count))) co_return ec;
    }
    if (IsEnd(lent.ec)) co_return error_code{};
    if (lent.ec) co_return lent.ec;
    if (!sink.chunked && sink.Left() <= 0) co_return error_code{};
    auto next = co_await body.Lend();
    if (!next) co_return co_await sendRead(sink, body);
    lent = *next;
  }
}

// Sends the request body: exactly contentLength bytes, or chunked with the trailer.
awaitable<error_code> writeBody(Stream& s, Body& body, std::int64_t contentLength, bool chunked,
                                std::string probed, std::shared_ptr<Header> trailer,
                                std::shared_ptr<Watch> watch, std::chrono::milliseconds limit) {
  BodySink sink{s, contentLength, chunked, std::move(watch), limit};
  error_code ec;
  if (!probed.empty()) {
    const asio::const_buffer piece = asio::buffer(probed);
    if ((ec = co_await sink.Send(std::span(&piece, 1)))) co_return ec;
  }
  // Over TLS every buffer of a gather write becomes a record of its own, and a chunk's small
  // header and tail would each cost one: TLS takes the copying path.
  std::optional<Lent> lent;
  if (!s.IsTLS()) lent = co_await body.Lend();
  if (lent) {
    ec = co_await sendLent(sink, body, *lent);
  } else {
    ec = co_await sendRead(sink, body);
  }
  if (ec) co_return ec;
  if (!chunked && sink.sent != contentLength) {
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
      for (const auto& f : req.trailer->Fields()) {
        if (!names.empty()) names += ',';
        names += f.name;
      }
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
