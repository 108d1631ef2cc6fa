// Writes a response to the client. The header waits for the first body bytes (or the end), so
// that a small answer leaves in one write. A client that takes nothing of it for the send
// limit ends the answer, and with it the connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/handler.h"
#include "http/stream.h"
#include "http/write_all.h"

namespace tarvel::http {

class ServerResponseWriter final : public ResponseWriter {
 public:
  ServerResponseWriter(Stream& stream, unsigned version, bool head, bool keepAlive,
                       WriteLimit limit = {})
      : stream_(stream), limit_(limit), version_(version), head_(head), keepAlive_(keepAlive) {}

  Header& header() override { return header_; }
  bool HeaderWritten() const override { return headerWritten_; }
  void Abort() override { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  bool KeepAlive() const { return keepAlive_ && !failed_ && !aborted_; }
  int Status() const { return status_; }  // 0 until the header is written
  // The client took nothing of the answer for the send limit.
  bool TimedOut() const { return timedOut_; }

  boost::asio::awaitable<error_code> WriteHeader(int status, std::int64_t contentLength) override;
  boost::asio::awaitable<error_code> Write(std::span<const char> data) override;
  boost::asio::awaitable<error_code> Finish(const Header* trailer) override;

 private:
  boost::asio::awaitable<error_code> send(const auto& buffers);

  Stream& stream_;
  WriteLimit limit_;
  Header header_;
  std::string pending_;  // header (and chunk ends) not yet sent
  unsigned version_;
  bool head_;
  bool keepAlive_;
  bool headerWritten_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool timedOut_ = false;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
};

}  // namespace tarvel::http
