// Event loops, one per thread: a connection stays on the loop that accepted it, so its work
// never crosses threads.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvel::http {

class IoPool {
 public:
  explicit IoPool(unsigned threads);
  ~IoPool();

  // The loops in turn, for spreading connections.
  boost::asio::io_context& Next();
  boost::asio::io_context& First() { return *loops_.front(); }
  // Every loop, the first first.
  std::vector<boost::asio::io_context*> Loops() const;

  // Runs every loop, the first on the calling thread, until Stop.
  void Run();
  // Runs every loop on a thread of its own and returns; the pool joins them when it goes.
  void Start();
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tarvel::http
