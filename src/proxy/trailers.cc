#include "proxy/trailers.h"

#include <string>
#include <vector>

namespace tarvel::proxy {
namespace {

class TrailerCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarvel.proxy.trailer"; }
  std::string message(int ev) const override {
    if (ev == 2) return "trailer field not announced, not a checksum, or sent twice";
    return "trailer value missing or not of its checksum's length";
  }
};

const TrailerCategory& category() {
  static const TrailerCategory c;
  return c;
}

}  // namespace

const http::error_code& TrailerValueMismatch() {
  static const http::error_code ec(1, category());
  return ec;
}

const http::error_code& TrailerNotCarried() {
  static const http::error_code ec(2, category());
  return ec;
}

http::error_code TrailerCopy::copy() {
  for (const auto& f : from_->Fields()) {
    if (!to_->Has(f.name) || from_->Values(f.name).size() > 1) return TrailerNotCarried();
  }
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& f : to_->Fields()) {
    const auto v = from_->Get(f.name);
    if (v.size() != f.value.size()) return TrailerValueMismatch();
    values.emplace_back(f.name, std::string(v));
  }
  for (auto& [name, value] : values) to_->Set(name, value);
  return {};
}

boost::asio::awaitable<http::ReadResult> TrailerCopy::Read(std::span<char> dst) {
  auto r = co_await source_->Read(dst);
  if (http::IsEnd(r.ec)) {
    if (auto ec = copy()) r.ec = ec;
  }
  co_return r;
}

}  // namespace tarvel::proxy
