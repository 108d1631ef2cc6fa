/*
 * Works out which checksums an upload declares, from its header fields and the names of its
 * trailer fields, and words the S3 errors for bad declarations and for digests that do not match.
 * ReadDeclarations gathers the x-amz-checksum-* declarations from both places, allows one at most,
 * then checks the SDK's algorithm field against it and reads Content-MD5. The first problem found
 * is returned as the error. No digest is computed here.
 */
#include "proxy/declared_checksums.h"

#include "base/ascii.h"
#include "base/base64.h"

namespace tarvel::proxy {
namespace {

using checksum::Algorithm;

constexpr std::string_view kPrefix = "x-amz-checksum-";
// Fields with the prefix that carry no value: multipart settings and GetObject's mode.
constexpr std::string_view kNotValues[] = {"x-amz-checksum-algorithm", "x-amz-checksum-type",
                                           "x-amz-checksum-mode"};

// True for an unknown algorithm as well, such as x-amz-checksum-foo, so that the caller refuses it
// rather than passing over it.
bool isValueField(std::string_view name) {
  if (!StartsWithFold(name, kPrefix)) return false;
  for (std::string_view n : kNotValues) {
    if (EqualFold(name, n)) return false;
  }
  return true;
}

S3Error invalidRequest(std::string message) { return {400, "InvalidRequest", std::move(message)}; }

S3Error invalidValue(std::string_view field) {
  return invalidRequest("Value for " + LowerASCII(field) + " header is invalid.");
}

S3Error unknownAlgorithm(std::string_view field, std::string_view where) {
  return invalidRequest("The checksum " + LowerASCII(field) + " in " + std::string(where) +
                        " names an algorithm the gateway does not know.");
}

// A checksum's value: base64 of exactly the digest's length.
std::optional<std::string> digestOf(std::string_view value, Algorithm a) {
  auto bytes = DecodeBase64(value);
  // Well-formed base64 is not enough: a SHA-256 value that decodes to 20 bytes instead of 32 is
  // refused.
  if (!bytes || bytes->size() != checksum::DigestSize(a)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

boost::system::result<Declarations, S3Error> ReadDeclarations(
    const http::Header& header, const std::vector<std::string>& trailerNames) {
  std::vector<DeclaredChecksum> found;
  for (const auto& f : header.Fields()) {
    if (!isValueField(f.name)) continue;
    // isValueField has matched the prefix, so the cut is in range; x-amz-checksum-crc32 leaves
    // crc32.
    const auto a = checksum::AlgorithmNamed(f.name.substr(kPrefix.size()));
    if (!a) return unknownAlgorithm(f.name, "the header");
    auto digest = digestOf(f.value, *a);
    if (!digest) return invalidValue(f.name);
    found.push_back({*a, std::move(*digest), false});
  }
  for (const std::string& name : trailerNames) {
    if (!isValueField(name)) continue;
    const auto a = checksum::AlgorithmNamed(std::string_view(name).substr(kPrefix.size()));
    if (!a) return unknownAlgorithm(name, "the trailer");
    // The digest stays empty because a trailer's value only arrives after the body; the true marks
    // that.
    found.push_back({*a, {}, true});
  }
  // Counted over header and trailer together, so one in each is refused even when both name the
  // same algorithm.
  if (found.size() > 1) {
    return invalidRequest(
        "Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed.");
  }

  Declarations d;
  if (!found.empty()) d.checksum = std::move(found.front());
  // Only a cross-check: sha256 here beside a crc32 checksum is an error, while the field on its
  // own passes and leaves d.checksum empty.
  const auto sdk = header.Values("X-Amz-Sdk-Checksum-Algorithm");
  if (!sdk.empty()) {
    const auto a = checksum::AlgorithmNamed(sdk.front());
    if (sdk.size() > 1 || !a || (d.checksum && d.checksum->algorithm != *a)) {
      return invalidRequest("Value for x-amz-sdk-checksum-algorithm header is invalid.");
    }
  }
  // Kept apart from d.checksum and its limit of one, so a request may carry both. A repeated field
  // fails like an undecodable one.
  const auto md5 = header.Values("Content-Md5");
  if (!md5.empty()) {
    auto digest = md5.size() == 1 ? digestOf(md5.front(), Algorithm::kMD5) : std::nullopt;
    if (!digest) return S3Error{400, "InvalidDigest", "The Content-MD5 you specified was invalid."};
    d.md5 = std::move(*digest);
  }
  return d;
}

S3Error Mismatch(Algorithm a) {
  if (a == Algorithm::kMD5) {
    return {400, "BadDigest", "The Content-MD5 you specified did not match what we received."};
  }
  return {400, "BadDigest",
          "The " + std::string(checksum::NameOf(a)) +
              " you specified did not match the calculated checksum."};
}

}  // namespace tarvel::proxy
