// The checksums S3 clients declare for an upload: CRC32, CRC32C, CRC64NVME, SHA1 and SHA256 in
// "x-amz-checksum-<name>", MD5 in Content-MD5. A value is the base64 of the big-endian digest.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarvel::checksum {

enum class Algorithm { kCRC32, kCRC32C, kCRC64NVME, kSHA1, kSHA256, kMD5 };

// By the name clients give it ("CRC32", "crc64nvme", as in x-amz-sdk-checksum-algorithm and
// the field names), ASCII case aside. MD5 is not one of them: it has its own field.
std::optional<Algorithm> AlgorithmNamed(std::string_view name);

// "CRC32", "CRC32C", "CRC64NVME", "SHA1", "SHA256", "MD5".
std::string_view NameOf(Algorithm a);

// "X-Amz-Checksum-Crc32" ... "X-Amz-Checksum-Sha256", and "Content-Md5".
std::string_view FieldOf(Algorithm a);

// Digest length in bytes.
std::size_t DigestSize(Algorithm a);

}  // namespace tarvel::checksum
