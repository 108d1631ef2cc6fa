/*
 * Owns a set of event loops and the threads that run them. Work guards made with the loops keep
 * idle ones running until Stop drops the guards and stops the loops.
 */
#include "http/io_pool.h"

namespace tarvel::http {

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
}

IoPool::~IoPool() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

boost::asio::io_context& IoPool::Next() {
  // The counter's old value picks the loop: with three loops, calls get 0, 1, 2, then 0 again.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

std::vector<boost::asio::io_context*> IoPool::Loops() const {
  std::vector<boost::asio::io_context*> out;
  for (const auto& l : loops_) out.push_back(l.get());
  return out;
}

void IoPool::Run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
  }
  loops_.front()->run();
  for (auto& t : threads_) {
    // Joined threads stay in the list, so the destructor's own check skips them.
    if (t.joinable()) t.join();
  }
}

void IoPool::Start() {
  for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& l : loops_) l->stop();
}

}  // namespace tarvel::http
