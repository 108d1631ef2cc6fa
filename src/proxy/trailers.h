// HTTP trailers on a request that is signed in its header: the signer frames such a body as
// unsigned aws-chunked with the trailer, whose length must be declared before the body. The
// trailer set it frames holds placeholders of each value's fixed length; this body fills them
// from the trailer the client sends once its body has ended. Any other field the client sends
// there fails the body before its end, so that nothing unsigned reaches the store beside it.
#pragma once

#include <memory>

#include "http/body.h"
#include "http/header.h"

namespace tarvel::proxy {

// A client trailer value whose length is not the one declared for its name.
const http::error_code& TrailerValueMismatch();
// A client trailer field that is not carried: not announced (or no checksum), or sent twice.
const http::error_code& TrailerNotCarried();

class TrailerCopy final : public http::Body {
 public:
  // `from` is the trailer set the server fills; `to` the framed one with its placeholders, or
  // an empty one where no field may come.
  TrailerCopy(std::unique_ptr<http::Body> source, std::shared_ptr<const http::Header> from,
              std::shared_ptr<http::Header> to)
      : source_(std::move(source)), from_(std::move(from)), to_(std::move(to)) {}

  boost::asio::awaitable<http::ReadResult> Read(std::span<char> dst) override;
  boost::asio::awaitable<http::error_code> Close() override { return source_->Close(); }

 private:
  http::error_code copy();

  std::unique_ptr<http::Body> source_;
  std::shared_ptr<const http::Header> from_;
  std::shared_ptr<http::Header> to_;
};

}  // namespace tarvel::proxy
