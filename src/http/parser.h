// Parses a message head straight into the gateway's header set and its body into the buffer
// of whoever reads it: no field container or body copy in between.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/header.h"

namespace tarvel::http {

// Read buffer a kept connection holds between messages: room for a whole head and a small
// body in one read (Beast's reads would otherwise take 512 bytes at a time).
inline constexpr std::size_t kHeadReadSize = 4096;

template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  using string_view = boost::beast::string_view;

  std::string method;  // requests
  std::string target;
  int status = 0;  // responses
  std::string reason;
  unsigned version = 11;
  Header header;  // a request's Host is kept apart, in `host`
  std::string host;
  std::size_t hostFields = 0;
  Header trailer;  // fields after a chunked body

  // Where body bytes go; set before each read.
  char* sink = nullptr;
  std::size_t sinkSize = 0;

 private:
  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v,
                       boost::system::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int code, string_view r, int v, boost::system::error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
    version = static_cast<unsigned>(v);
  }
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     boost::system::error_code&) override {
    const std::string_view n(name.data(), name.size());
    const std::string_view v(value.data(), value.size());
    if constexpr (isRequest) {
      if (headerDone_) {
        trailer.Add(n, v);
        return;
      }
      if (f == boost::beast::http::field::host) {
        ++hostFields;
        if (host.empty()) host.assign(v);
        return;
      }
      header.Add(n, v);
    } else {
      (void)f;
      (headerDone_ ? trailer : header).AddVerbatim(n, v);
    }
  }
  void on_header_impl(boost::system::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body,
                                 boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(string_view body, boost::system::error_code& ec) {
    const std::size_t n = std::min(sinkSize, body.size());
    if (n > 0) {
      std::memcpy(sink, body.data(), n);
      sink += n;
      sinkSize -= n;
    }
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  bool headerDone_ = false;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

}  // namespace tarvel::http
