// The access log's file: lines are queued in memory and written by a thread of its own, so a
// request's thread never waits on a disk or a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace tarvel::accesslog {

// Bytes queued and not yet written beyond which lines are dropped rather than held.
inline constexpr std::size_t kMaxPendingBytes = 1 << 20;

class Writer {
 public:
  // Writes what is queued, waiting a second at most (a pipe nobody reads must not hold up
  // shutdown), then stops; a write still stuck after that ends on its own.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a copy of the line (which ends in a line feed) and returns at once; when the queue
  // holds kMaxPendingBytes already, the line is dropped and counted. Queued lines are written
  // within a tenth of a second, or at once when 64 KiB have gathered.
  void Append(std::string_view line);

  // The next write goes to the file opened afresh at the same path (after a rename by
  // logrotate); no line queued before is lost. When the open fails, one diagnostic says so and
  // lines keep going to the old file. Does nothing for standard output.
  void Reopen();

  // Lines dropped so far: on a full queue, or lost to a failed write.
  std::uint64_t Dropped() const;

  struct Shared;  // what the writing thread shares with the writer

 private:
  friend Result<std::unique_ptr<Writer>> OpenWriter(const std::string& path);
  friend Result<std::function<void()>> ReopenOnHangup(Writer& writer);
  Writer() = default;

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A writer appending to the file at `path` (created with mode 0640), or to standard output
// for "-". A file that cannot be opened is an error naming the path.
Result<std::unique_ptr<Writer>> OpenWriter(const std::string& path);

// Reopens the writer on each SIGHUP until the function returned is called; the writer may go
// before that.
Result<std::function<void()>> ReopenOnHangup(Writer& writer);

}  // namespace tarvel::accesslog
