// Throughput of each request checksum on one core, over 1 MiB pieces as an upload streams.
// SHA256 is the yardstick: a checksum must never be what limits an upload.
#include <benchmark/benchmark.h>

#include <string>

#include "checksum/checksum.h"

namespace {

using tarvel::checksum::Algorithm;
using tarvel::checksum::Checksum;

void checksumOf(benchmark::State& state, Algorithm a) {
  const std::string piece(1 << 20, 'x');
  Checksum c(a);
  for (auto _ : state) c.Update(piece);
  benchmark::DoNotOptimize(c.Digest());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(piece.size()));
}

BENCHMARK_CAPTURE(checksumOf, CRC32, Algorithm::kCRC32);
BENCHMARK_CAPTURE(checksumOf, CRC32C, Algorithm::kCRC32C);
BENCHMARK_CAPTURE(checksumOf, CRC64NVME, Algorithm::kCRC64NVME);
BENCHMARK_CAPTURE(checksumOf, SHA1, Algorithm::kSHA1);
BENCHMARK_CAPTURE(checksumOf, SHA256, Algorithm::kSHA256);
BENCHMARK_CAPTURE(checksumOf, MD5, Algorithm::kMD5);

}  // namespace

BENCHMARK_MAIN();
