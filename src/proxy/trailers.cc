#include "proxy/trailers.h"

#include <string>
#include <vector>

namespace tarvel::proxy {
namespace {

class TrailerCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarvel.proxy.trailer"; }
  std::string message(int) const override {
    return "trailer value missing or not of its checksum's length";
  }
};

}  // namespace

const http::error_code& TrailerValueMismatch() {
  static const TrailerCategory category;
  static const http::error_code ec(1, category);
  return ec;
}

bool TrailerCopy::copy() {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& f : to_->Fields()) {
    const auto v = from_->Get(f.name);
    if (v.size() != f.value.size()) return false;
    values.emplace_back(f.name, std::string(v));
  }
  for (auto& [name, value] : values) to_->Set(name, value);
  return true;
}

boost::asio::awaitable<http::ReadResult> TrailerCopy::Read(std::span<char> dst) {
  auto r = co_await source_->Read(dst);
  if (http::IsEnd(r.ec) && !copy()) r.ec = TrailerValueMismatch();
  co_return r;
}

}  // namespace tarvel::proxy
