#pragma once

#include <future>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"

namespace velmarin::runtime {

namespace detail {

/// Hands `f` over with `submit` and waits for its result.
template <typename Submit, typename F>
auto run_and_wait(Submit submit, F f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  std::promise<Result> promise;
  std::future<Result> result = promise.get_future();
  submit([promise = std::move(promise), f = std::move(f)]() mutable {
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

}  // namespace detail

/// Runs `f` in `lane` of the blocking pool and waits for its result; the
/// calling thread sleeps meanwhile. Throws what `f` throws, and
/// std::future_error (broken_promise) when the job is dropped unrun, as when
/// no thread can be started for it.
template <typename F>
auto run_blocking(BlockingPool& pool, BlockingPool::Lane& lane, F f) -> std::invoke_result_t<F&> {
  return detail::run_and_wait(
      [&pool, &lane](UniqueFunction job) { pool.submit(lane, std::move(job)); }, std::move(f));
}

/// The same from the thread that built `runtime` (the start-up sequence),
/// in the lane kept for its jobs (Runtime::submit_from_outside).
template <typename F>
auto run_blocking(Runtime& runtime, F f) -> std::invoke_result_t<F&> {
  return detail::run_and_wait(
      [&runtime](UniqueFunction job) { runtime.submit_from_outside(std::move(job)); },
      std::move(f));
}

}  // namespace velmarin::runtime
