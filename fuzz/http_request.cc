// The server's reading of requests on one connection: each head with the server's header
// limit, then its body as the server takes it (a body of known length straight from the
// stream, a chunked one through the parser into destinations of one size), request after
// request while the connection is kept. The first byte picks how the stream cuts its bytes
// and the destination size; the rest is what the client sent.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "fuzz/support.h"
#include "http/framing.h"
#include "http/header.h"
#include "http/parser.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kHeaderLimit = 1 << 20;  // the server's (server_conn.cc)
constexpr std::size_t kPieces[] = {1, 2, 3, 16, 64, 1024, 8192, std::size_t{1} << 20};
constexpr std::size_t kSinks[] = {1, 5, 4096, 65536};

// A connection's incoming bytes, handed out in pieces of one size.
class PieceStream {
 public:
  PieceStream(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    if (data_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(data_.data(), std::min(piece_, data_.size())));
    data_.remove_prefix(n);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

// As the server takes a request target apart.
void parseTarget(const std::string& target) {
  if (target == "*") return;
  if (!target.empty() && target[0] == '/') {
    (void)boost::urls::parse_origin_form(target);
  } else {
    (void)boost::urls::parse_absolute_uri(target);
  }
}

// A body of known length bypasses the parser: buffered bytes first, then the stream.
bool skipKnownLength(PieceStream& s, boost::beast::flat_buffer& buf, std::uint64_t remaining) {
  const std::size_t buffered =
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf.size()));
  buf.consume(buffered);
  remaining -= buffered;
  char scratch[4096];
  while (remaining > 0) {
    error_code ec;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof scratch));
    const std::size_t n = s.read_some(asio::buffer(scratch, want), ec);
    if (ec) return false;
    remaining -= n;
  }
  return true;
}

// A chunked body (or one the parser must read to the end) through the parser's sink.
bool readThroughParser(PieceStream& s, boost::beast::flat_buffer& buf,
                       tarvel::http::RequestParser& p, std::vector<char>& sink) {
  while (!p.is_done()) {
    p.sink = sink.data();
    p.sinkSize = sink.size();
    error_code ec;
    bhttp::read_some(s, buf, p, ec);
    FUZZ_CHECK(p.sinkSize <= sink.size());
    FUZZ_CHECK(p.sink == sink.data() + (sink.size() - p.sinkSize));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  PieceStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                     kPieces[data[0] & 7]);
  std::vector<char> sink(kSinks[(data[0] >> 3) & 3]);
  boost::beast::flat_buffer buf;
  for (;;) {
    tarvel::http::RequestParser p;
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    error_code ec;
    bhttp::read_header(stream, buf, p, ec);
    if (ec) break;
    // What the server refuses ends the connection; what it keeps has one reading of its end.
    if (auto fault = tarvel::http::CheckFraming(p.version, p.header, p.hostFields, p.chunked())) {
      FUZZ_CHECK(fault->status == 400 || fault->status == 501);
      break;
    }
    FUZZ_CHECK(!p.header.Has("Transfer-Encoding") || p.chunked());
    // Host is kept apart from the fields that get signed.
    FUZZ_CHECK(!p.header.Has("Host"));
    parseTarget(p.target);
    if (p.chunked()) {
      for (auto v : p.header.Values("Trailer")) {
        tarvel::http::ForEachListItem(v, [](std::string_view name) { FUZZ_CHECK(!name.empty()); });
      }
    }
    if (!p.is_done()) {
      const bool ok = !p.chunked() && p.content_length()
                          ? skipKnownLength(stream, buf, *p.content_length())
                          : readThroughParser(stream, buf, p, sink);
      if (!ok) break;
    }
    FUZZ_CHECK(p.chunked() || p.trailer.Empty());
    if (!p.keep_alive()) break;
  }
  return 0;
}
