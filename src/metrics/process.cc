/*
 * Builds the process's metric families from scratch on each call, reading /proc, sysconf and
 * getrlimit and keeping nothing between calls. CollectProcess turns each figure into a family
 * holding one unlabelled metric. CPU time, memory and start time come from a single read of
 * /proc/self/stat, so they are left out together when it cannot be parsed. The descriptor figures
 * do not depend on it.
 */
#include "metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace tarvel::metrics {
namespace {

namespace pm = prometheus;

pm::MetricFamily one(std::string name, std::string help, pm::MetricType type, double v) {
  pm::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  pm::ClientMetric m;
  if (type == pm::MetricType::Counter) {
    // The value goes into the member that matches the family's type, since that is the one a
    // serializer reads.
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// The fields of /proc/self/stat after the command name, which may hold spaces and parentheses.
std::optional<std::vector<std::string>> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Searches from the end, so a name with its own parenthesis stays whole: in "7 (a) b) S 1" the
  // fields begin at S.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
    // Drops the rest of the line, so that key only ever holds a line's first word.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

double openDescriptors() {
  std::error_code ec;
  double n = 0;
  // With the error_code overloads nothing throws; a failure ends the loop and leaves the count
  // reached so far, 0 if the directory did not open.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

std::vector<pm::MetricFamily> CollectProcess() {
  std::vector<pm::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Fields from the state on, counted from 0: utime 11, stime 12, starttime 19, vsize 20, rss 21.
  if (const auto f = statFields(); f && f->size() > 21 && ticks > 0) {
    // Both are in clock ticks: at 100 a second, 250 and 50 make 3 seconds.
    const double cpu = (std::stod((*f)[11]) + std::stod((*f)[12])) / ticks;
    out.push_back(one("process_cpu_seconds_total", "User and system CPU time spent in seconds",
                      pm::MetricType::Counter, cpu));
    out.push_back(one("process_virtual_memory_bytes", "Virtual memory size in bytes",
                      pm::MetricType::Gauge, std::stod((*f)[20])));
    // The kernel gives rss in pages but vsize in bytes, so only this one is multiplied.
    out.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes",
                      pm::MetricType::Gauge, std::stod((*f)[21]) * page));
    // starttime counts ticks since boot, hence the boot time added to it; without btime only this
    // family is missing.
    if (const auto boot = bootTime()) {
      out.push_back(one("process_start_time_seconds",
                        "Start time of the process since the Unix epoch in seconds",
                        pm::MetricType::Gauge, *boot + std::stod((*f)[19]) / ticks));
    }
  }
  out.push_back(one("process_open_fds", "Number of open file descriptors", pm::MetricType::Gauge,
                    openDescriptors()));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit, the one at which opening a descriptor fails.
    out.push_back(one("process_max_fds", "Maximum number of open file descriptors",
                      pm::MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace tarvel::metrics
