#pragma once

#include <future>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"

namespace velmarin::runtime {

/// Runs `f` on the blocking pool and waits for its result, for the start-up
/// sequence on the main thread, which sleeps meanwhile. Throws what `f`
/// throws, and std::future_error (broken_promise) when the pool drops the job
/// unrun, as when no thread can be started for it.
template <typename F>
auto run_blocking(BlockingPool& pool, F f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  std::promise<Result> promise;
  std::future<Result> result = promise.get_future();
  pool.submit([promise = std::move(promise), f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        f();
        promise.set_value();
      } else {
        promise.set_value(f());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace velmarin::runtime
