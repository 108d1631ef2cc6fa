// What the fuzz targets share: a check that names what failed, and a runner for the
// coroutines of the asynchronous bodies.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

// A broken property is a finding: libFuzzer keeps the input that aborts.
#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace tarvel::fuzz {

// Runs one coroutine to its end on a single-threaded io_context.
template <class T>
T RunCoroutine(boost::asio::awaitable<T> a) {
  static boost::asio::io_context ioc;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result.emplace(std::move(v));
  });
  ioc.restart();
  ioc.run();
  // An escaping exception is a finding: libFuzzer reports the abort.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tarvel::fuzz
