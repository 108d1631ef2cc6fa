/*
 * Builds the response head in pending_ and keeps it there until Write or Finish sends it together
 * with whatever follows. WriteHeader settles the framing once (no body, declared length, chunked,
 * or ended by closing), and Write and Finish act on that choice. A failed send or a body that
 * misses its declared length sets failed_; after that nothing more goes out and KeepAlive() turns
 * false.
 */
#include "http/server_response_writer.h"

#include <array>
#include <ctime>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "base/ascii.h"
#include "http/chunk_framing.h"
#include "http/write_all.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;

// Formats at most once per second on each thread; being thread_local, the cache needs no lock.
std::string httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char cached[40];
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm t{};
    ::gmtime_r(&now, &t);
    std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &t);
    cachedAt = now;
  }
  return cached;
}

void appendField(std::string& h, std::string_view name, std::string_view value) {
  h += name;
  h += ": ";
  h += value;
  h += "\r\n";
}

}  // namespace

awaitable<error_code> ServerResponseWriter::send(const auto& buffers) {
  const error_code ec = co_await WriteAll(stream_, buffers, limit_);
  if (ec == asio::error::timed_out) timedOut_ = true;
  co_return ec;
}

// Sends nothing itself. A second call changes nothing and reports success, so the first status
// stands.
awaitable<error_code> ServerResponseWriter::WriteHeader(int status, std::int64_t contentLength) {
  if (headerWritten_) co_return error_code{};
  headerWritten_ = true;
  status_ = status;
  // HEAD is not among these cases: its head still carries the framing fields, while Write and
  // Finish leave the body out.
  bodyAllowed_ = !(status / 100 == 1 || status == 204 || status == 304);
  std::string& h = pending_;
  h.reserve(256 + header_.Fields().size() * 48);
  h += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  h += std::to_string(status);
  h += ' ';
  h += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  h += "\r\n";
  for (const auto& f : header_.Fields()) {
    // Framing comes from contentLength alone, so the head cannot announce two different ones.
    if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding")) continue;
    // Only "close" in the handler's field has an effect; the field itself is written again below
    // from keepAlive_.
    if (EqualFold(f.name, "Connection")) {
      ForEachListItem(f.value, [&](std::string_view v) {
        if (EqualFold(v, "close")) keepAlive_ = false;
      });
      continue;
    }
    appendField(h, f.name, f.value);
  }
  if (!header_.Has("Date")) appendField(h, "Date", httpDate());
  if (bodyAllowed_) {
    if (contentLength >= 0) {
      appendField(h, "Content-Length", std::to_string(contentLength));
      declared_ = contentLength;
    } else if (version_ >= 11) {
      appendField(h, "Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
  }
  // Stated only where it departs from the version's default, and after the framing choice, which
  // may have cleared keepAlive_.
  if (version_ >= 11 && !keepAlive_) appendField(h, "Connection", "close");
  if (version_ < 11 && keepAlive_) appendField(h, "Connection", "keep-alive");
  h += "\r\n";
  co_return error_code{};
}

awaitable<error_code> ServerResponseWriter::Write(std::span<const char> data) {
  if (!headerWritten_) co_await WriteHeader(200, -1);
  if (failed_) co_return error_code(asio::error::broken_pipe);
  if (head_ || !bodyAllowed_) data = {};
  // An empty chunk would mark the end of a chunked body, so empty data must not reach the framing
  // below.
  if (data.empty()) co_return error_code{};
  error_code ec;
  if (chunked_) {
    const ChunkSizeLine size(data.size());
    std::array<asio::const_buffer, 4> parts{asio::buffer(pending_), asio::buffer(size.View()),
                                            asio::buffer(data.data(), data.size()),
                                            asio::buffer(kChunkEnd)};
    ec = co_await send(parts);
  } else {
    std::size_t n = data.size();
    // Bytes past the declared length are cut, then reported: with 10 declared, 8 written and 5
    // given, 2 are sent and the result is body_limit.
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(n) > declared_) {
      n = static_cast<std::size_t>(declared_ - written_);
    }
    std::array<asio::const_buffer, 2> parts{asio::buffer(pending_), asio::buffer(data.data(), n)};
    ec = co_await send(parts);
    written_ += static_cast<std::int64_t>(n);
    if (!ec && n < data.size()) ec = bhttp::error::body_limit;
  }
  pending_.clear();
  if (ec) failed_ = true;
  co_return ec;
}

// With no header written yet, the answer becomes a 200 with length 0. Later calls return success
// without sending.
awaitable<error_code> ServerResponseWriter::Finish(const Header* trailer) {
  if (finished_) co_return error_code{};
  if (!headerWritten_) co_await WriteHeader(200, 0);
  finished_ = true;
  if (failed_) co_return error_code(asio::error::broken_pipe);
  // After a HEAD answer the client would take a last chunk for the start of the next response.
  if (chunked_ && !head_) {
    AppendLastChunk(pending_, trailer, [](const Header::Field&) { return true; });
  }
  error_code ec;
  if (!pending_.empty()) {
    ec = co_await send(asio::buffer(pending_));
    pending_.clear();
  }
  if (!ec && bodyAllowed_ && !head_ && declared_ >= 0 && written_ < declared_) {
    // The client would wait for bytes that never come: end the connection.
    ec = bhttp::error::partial_message;
  }
  if (ec) failed_ = true;
  co_return ec;
}

}  // namespace tarvel::http
