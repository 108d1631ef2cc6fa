// Memory for unfinished request heads, bounded over all connections: a head that outgrows the
// read buffer every connection keeps charges the budget for the rest, until it is complete.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace tarvel::http {

class HeadBudget {
 public:
  explicit HeadBudget(std::size_t limit) : limit_(limit) {}

  bool Take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One head's share of the budget: the bytes its buffer holds beyond `free`, given back when
// the lease goes.
class HeadLease {
 public:
  HeadLease(HeadBudget* budget, std::size_t free) : budget_(budget), free_(free) {}
  ~HeadLease() {
    if (budget_ != nullptr) budget_->Give(charged_);
  }
  HeadLease(const HeadLease&) = delete;
  HeadLease& operator=(const HeadLease&) = delete;

  // Room for a buffer of `bytes`; false when the budget cannot cover it.
  bool Cover(std::size_t bytes) {
    if (budget_ == nullptr || bytes <= free_ + charged_) return true;
    const std::size_t more = bytes - free_ - charged_;
    if (!budget_->Take(more)) {
      refused_ = true;
      return false;
    }
    charged_ += more;
    return true;
  }
  bool Refused() const { return refused_; }

  // The head now holds `bytes`, no more than it was charged for: the rest goes back.
  void Settle(std::size_t bytes) {
    const std::size_t keep = bytes > free_ ? std::min(bytes - free_, charged_) : 0;
    if (budget_ != nullptr) budget_->Give(charged_ - keep);
    charged_ = keep;
  }

 private:
  HeadBudget* budget_;
  std::size_t free_;
  std::size_t charged_ = 0;
  bool refused_ = false;
};

}  // namespace tarvel::http
