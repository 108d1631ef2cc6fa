/*
 * Checks that counts made through free functions reach the installed Metrics object and come out
 * in the text exposition. Several threads count at once, then a single scrape is compared with
 * totals worked out from the loop sizes. The object is a local of the test, so it is installed
 * before the threads start and uninstalled after they have been joined and the text taken.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/events.h"

namespace tarvel::metrics {
namespace {

using namespace std::chrono_literals;

// The value of the one line of the exposition that starts with `series` and a space.
double valueOf(const std::string& text, const std::string& series) {
  // The line feed in front ties the match to the start of a line, and the space after it keeps a
  // longer name with the same beginning from matching. A missing series gives -1, which differs
  // from one that stands at 0.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(MetricsTest, NothingCountsUntilInstalled) {
  Metrics m;
  CountRequest("GET", 200, 1ms);
  Add(Count::kClientBytesIn, 10);
  const std::string text = Exposition(m);
  // A series with labels appears once something is counted, so it is absent here, while the plain
  // byte counter is present at 0.
  EXPECT_EQ(text.find("tarvel_gw_requests_total{"), std::string::npos);
  EXPECT_EQ(valueOf(text, "tarvel_gw_client_received_bytes_total"), 0);
}

// Threads count into cells of their own; a scrape sees the sums, and levels moved up on one
// thread and down on another come out right.
TEST(MetricsTest, ThreadsCountApartAndAddUp) {
  Metrics m;
  Install(&m);
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Two of the four threads send GET, and one request in ten is a 503: 2 * 1000 gives 200
        // with code 503 and 1800 with code 200. MKCOL is reported under the method "other".
        CountRequest(t % 2 == 0 ? "GET" : "MKCOL", i % 10 == 0 ? 503 : 200, 3ms);
        Add(Count::kUpstreamBytesIn, 2);
        // Threads 0 and 1 raise the level by 1000 each and threads 2 and 3 lower it by as much, so
        // the sum is 0 although no single thread's share is.
        Move(Level::kRequestsInFlight, t < kThreads / 2 ? 1 : -1);
      }
      ObserveUpstreamHead(90s);
      CountUpstreamFailure(UpstreamFailure::kTLS);
      CountRefusal(Refusal::kLength);
      CountChecksumFailure("CRC64NVME");
    });
  }
  for (auto& t : threads) t.join();
  CountReload(Source::kSSECKeyFile, false);
  CountReload(Source::kCredentialsFile, true);
  CountCredentialRenewal(true);
  SetCredentialsExpiry(std::chrono::system_clock::time_point(1900000000s));
  const std::string text = Exposition(m);
  // Later tests must not count into m, which ends with this one.
  Install(nullptr);

  EXPECT_EQ(valueOf(text, "tarvel_gw_requests_total{code=\"200\",method=\"GET\"}"), 1800);
  EXPECT_EQ(valueOf(text, "tarvel_gw_requests_total{code=\"503\",method=\"GET\"}"), 200);
  EXPECT_EQ(valueOf(text, "tarvel_gw_requests_total{code=\"200\",method=\"other\"}"), 1800);
  EXPECT_EQ(valueOf(text, "tarvel_gw_request_duration_seconds_bucket{le=\"0.0025\"}"), 0);
  // Buckets are cumulative: 3 ms lies above 0.0025 and below 0.005, so all 4000 requests first
  // appear here. Their sum is 4000 * 0.003 = 12 seconds.
  EXPECT_EQ(valueOf(text, "tarvel_gw_request_duration_seconds_bucket{le=\"0.005\"}"), 4000);
  EXPECT_EQ(valueOf(text, "tarvel_gw_request_duration_seconds_count"), 4000);
  EXPECT_DOUBLE_EQ(valueOf(text, "tarvel_gw_request_duration_seconds_sum"), 12);
  EXPECT_EQ(valueOf(text, "tarvel_gw_upstream_response_head_seconds_bucket{le=\"60\"}"), 0);
  // 90 s is beyond the 60 s bound, so the four observations show up in the +Inf bucket.
  EXPECT_EQ(valueOf(text, "tarvel_gw_upstream_response_head_seconds_bucket{le=\"+Inf\"}"), 4);
  EXPECT_EQ(valueOf(text, "tarvel_gw_upstream_received_bytes_total"), 8000);
  EXPECT_EQ(valueOf(text, "tarvel_gw_requests_in_flight"), 0);
  EXPECT_EQ(valueOf(text, "tarvel_gw_upstream_failures_total{reason=\"tls\"}"), 4);
  EXPECT_EQ(valueOf(text, "tarvel_gw_upstream_failures_total{reason=\"reset\"}"), 0);
  EXPECT_EQ(valueOf(text, "tarvel_gw_refused_requests_total{reason=\"length\"}"), 4);
  EXPECT_EQ(valueOf(text, "tarvel_gw_checksum_failures_total{algorithm=\"crc64nvme\"}"), 4);
  EXPECT_EQ(valueOf(text, "tarvel_gw_reloads_total{result=\"failure\",source=\"sse_key_file\"}"),
            1);
  EXPECT_EQ(
      valueOf(text, "tarvel_gw_reloads_total{result=\"success\",source=\"credentials_file\"}"), 1);
  EXPECT_GT(valueOf(text, "tarvel_gw_last_reload_success_timestamp_seconds{source=\"credentials_file\"}"),
            1.7e9);
  // A failed reload raises the failure count but leaves the time of the last success at 0.
  EXPECT_EQ(valueOf(text, "tarvel_gw_last_reload_success_timestamp_seconds{source=\"sse_key_file\"}"),
            0);
  EXPECT_EQ(valueOf(text, "tarvel_gw_credential_renewals_total{result=\"success\"}"), 1);
  EXPECT_EQ(valueOf(text, "tarvel_gw_credentials_expiry_timestamp_seconds"), 1.9e9);
}

// The process's figures are there under their usual names, with believable values.
TEST(MetricsTest, ProcessFigures) {
  Metrics m;
  // The callback supplies the value when the text is made, so a count kept elsewhere can be
  // exposed.
  m.AddCounter("tarvel_gw_access_log_dropped_lines_total", "Lines dropped", [] { return 7.0; });
  const std::string text = Exposition(m);
  EXPECT_EQ(valueOf(text, "tarvel_gw_access_log_dropped_lines_total"), 7);
  EXPECT_GT(valueOf(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(valueOf(text, "process_open_fds"), 3);
  EXPECT_GE(valueOf(text, "process_max_fds"), valueOf(text, "process_open_fds"));
  const double started = valueOf(text, "process_start_time_seconds");
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // The bounds are loose: the test process is taken to be under an hour old, with a second's slack
  // for clock rounding.
  EXPECT_GT(started, now - 3600);
  EXPECT_LE(started, now + 1);
  EXPECT_GE(valueOf(text, "process_cpu_seconds_total"), 0);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::metrics
