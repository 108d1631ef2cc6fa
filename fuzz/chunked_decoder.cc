// The decoder of the aws-chunked bodies that clients upload. The first byte picks the mode,
// the names announced in X-Amz-Trailer, whether their values are kept, how the source cuts
// the body and where it reports its end; the rest is the body. The same body read whole must
// give the same payload, trailer and error: the network cuts bodies anywhere.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "signer/chunked_decoder.h"

namespace {

using namespace tarvel;
using http::error_code;
using http::ReadResult;
using signer::AwsChunkedMode;

// Hands out the body in fragments of one size; the end comes beside the last bytes or in a
// read of its own, as sockets give it.
class FragmentSource : public http::Body {
 public:
  FragmentSource(std::string data, std::size_t fragment, bool endApart)
      : data_(std::move(data)), fragment_(fragment), endApart_(endApart) {}

  boost::asio::awaitable<ReadResult> Read(std::span<char> dst) override {
    if (dst.empty()) co_return ReadResult{};
    if (pos_ == data_.size()) co_return ReadResult{0, http::End()};
    const std::size_t n = std::min({dst.size(), fragment_, data_.size() - pos_});
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return ReadResult{n, pos_ == data_.size() && !endApart_ ? http::End() : error_code{}};
  }
  boost::asio::awaitable<error_code> Close() override { co_return error_code{}; }

 private:
  std::string data_;
  std::size_t fragment_;
  bool endApart_;
  std::size_t pos_ = 0;
};

struct Outcome {
  std::string payload;
  error_code ec;
  std::vector<std::pair<std::string, std::string>> trailer;
};

// Reads to the end or the first error through destinations of the given sizes in turn.
boost::asio::awaitable<Outcome> DecodeAll(http::Body& body, std::vector<std::size_t> sizes) {
  Outcome out;
  std::vector<char> buf(*std::max_element(sizes.begin(), sizes.end()));
  int idle = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t size = sizes[i % sizes.size()];
    const auto [n, ec] = co_await body.Read(std::span<char>(buf.data(), size));
    FUZZ_CHECK(n <= size);
    out.payload.append(buf.data(), n);
    if (http::IsEnd(ec)) break;
    if (ec) {
      out.ec = ec;
      // A failed decoder keeps failing the same way.
      FUZZ_CHECK((co_await body.Read(std::span<char>(buf.data(), 1))).ec == ec);
      break;
    }
    FUZZ_CHECK(n > 0 || ++idle < 1000);  // progress
  }
  FUZZ_CHECK(!co_await body.Close());
  FUZZ_CHECK(!co_await body.Close());
  co_return out;
}

const std::vector<std::string> kNameSets[] = {
    {},
    {"x-amz-checksum-crc32"},
    {"x-amz-checksum-crc32c", "x-amz-checksum-sha256"},
    {"x-amz-checksum-sha1", "x-amz-meta-a"},  // the second has no known length
};
constexpr std::size_t kFragments[] = {1, 7, 4096, 65539};

Outcome Decode(std::unique_ptr<http::Body> source, AwsChunkedMode mode,
               const std::vector<std::string>& names, bool keep, std::vector<std::size_t> sizes) {
  std::shared_ptr<http::Header> trailer;
  if (keep) {
    if (auto pending = signer::PendingTrailer(names)) trailer = *pending;
  }
  signer::ChunkedDecoder decoder(std::move(source), mode, names, trailer);
  Outcome out = fuzz::RunCoroutine(DecodeAll(decoder, std::move(sizes)));
  if (trailer) {
    for (const auto& f : trailer->Fields()) out.trailer.emplace_back(f.name, f.value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr AwsChunkedMode kModes[] = {AwsChunkedMode::kSigned, AwsChunkedMode::kSignedTrailer,
                                       AwsChunkedMode::kUnsignedTrailer,
                                       AwsChunkedMode::kSignedTrailer};
  const AwsChunkedMode mode = kModes[pick & 3];
  const auto& names = kNameSets[(pick >> 2) & 3];
  const bool keep = (pick >> 4) & 1;
  const bool endApart = (pick >> 5) & 1;
  const std::size_t fragment = kFragments[(pick >> 6) & 3];

  const Outcome cut = Decode(std::make_unique<FragmentSource>(body, fragment, endApart), mode,
                             names, keep, {1, 3, 4096, 65537, 2, 5000});
  const Outcome whole =
      Decode(std::make_unique<http::StringBody>(body), mode, names, keep, {100000});
  FUZZ_CHECK(cut.payload == whole.payload);
  FUZZ_CHECK(cut.ec == whole.ec);
  FUZZ_CHECK(cut.trailer == whole.trailer);
  FUZZ_CHECK(cut.payload.size() < body.size() || body.empty());
  return 0;
}
