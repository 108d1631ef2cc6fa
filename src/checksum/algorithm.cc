/*
 * Answers questions about a checksum algorithm, its name, header field and digest size, from one
 * constant table, and finds an algorithm by name in the same table.
 */
#include "checksum/algorithm.h"

#include "base/ascii.h"

namespace tarvel::checksum {
namespace {

struct Row {
  Algorithm algorithm;
  std::string_view name;
  std::string_view field;
  std::size_t size;
};

// Indexed by enum value, so the rows must keep the order of Algorithm: kSHA256 is 4 and picks the
// fifth row.
constexpr Row kRows[] = {
    {Algorithm::kCRC32, "CRC32", "X-Amz-Checksum-Crc32", 4},
    {Algorithm::kCRC32C, "CRC32C", "X-Amz-Checksum-Crc32c", 4},
    {Algorithm::kCRC64NVME, "CRC64NVME", "X-Amz-Checksum-Crc64nvme", 8},
    {Algorithm::kSHA1, "SHA1", "X-Amz-Checksum-Sha1", 20},
    {Algorithm::kSHA256, "SHA256", "X-Amz-Checksum-Sha256", 32},
    {Algorithm::kMD5, "MD5", "Content-Md5", 16},
};

const Row& rowOf(Algorithm a) { return kRows[static_cast<std::size_t>(a)]; }

}  // namespace

std::optional<Algorithm> AlgorithmNamed(std::string_view name) {
  for (const Row& r : kRows) {
    // MD5 has a row for the other lookups but is passed over here, so "MD5" gives nullopt.
    if (r.algorithm != Algorithm::kMD5 && EqualFold(name, r.name)) return r.algorithm;
  }
  return std::nullopt;
}

std::string_view NameOf(Algorithm a) { return rowOf(a).name; }
std::string_view FieldOf(Algorithm a) { return rowOf(a).field; }
std::size_t DigestSize(Algorithm a) { return rowOf(a).size; }

}  // namespace tarvel::checksum
