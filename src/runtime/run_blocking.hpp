#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"

namespace velmarin::runtime {

/// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own
/// executor with the result. The awaiting thread is never blocked.
///
/// Pass a named job (`auto job = [...]{...}; co_await run_blocking(pool,
/// std::move(job));`): GCC 12 mishandles a lambda or braced temporary created
/// inside a co_await expression and destroys a stale copy of it.
template <typename F>
auto run_blocking(BlockingPool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<Result>, "blocking jobs return a value");
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&pool](auto handler, F job) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.submit(
            [handler = std::move(handler), work = std::move(work), job = std::move(job)]() mutable {
              auto executor = work.get_executor();
              asio::post(executor, [handler = std::move(handler), result = job()]() mutable {
                std::move(handler)(std::move(result));
              });
            });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace velmarin::runtime
