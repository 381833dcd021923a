// Start-up: prepare the process, build the runtime, print the banner, bind
// the listener, start serving, open the browser, and serve until killed.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "browser/launcher.hpp"
#include "http/bind_listener.hpp"
#include "http/route_table.hpp"
#include "http/serve_connections.hpp"
#include "http/server_address.hpp"
#include "runtime/banner.hpp"
#include "runtime/console.hpp"
#include "runtime/cpu_count.hpp"
#include "runtime/fatal_report.hpp"
#include "runtime/process_setup.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/runtime.hpp"
#include "setup_routing.hpp"

namespace {

using namespace velmarin;

/// Prints console lines in order; the first that cannot be written is fatal.
bool print_lines(std::initializer_list<std::string_view> lines,
                 std::source_location where = std::source_location::current()) {
  for (const std::string_view line : lines) {
    if (const std::error_code error = runtime::print_line(line)) {
      runtime::FatalError fatal = runtime::FatalError::from(error);
      runtime::report_fatal("failed printing to stdout", fatal, where);
      return false;
    }
  }
  return true;
}

/// The start-up body, run on the main thread. Returns normally once the
/// server is accepting and the banner is complete; the accept loop goes on in
/// the same context. Sets `failed` after a fatal report.
asio::awaitable<void> start(runtime::Runtime& runtime, bool& failed) {
  auto fail = [&] {
    failed = true;
    runtime.main_context().stop();
  };

  if (!print_lines({runtime::BANNER_RULE, runtime::BANNER_STARTING, runtime::BANNER_RULE})) {
    co_return fail();
  }

  auto routes =
      std::make_shared<const http::RouteTable>(setup_routing(runtime.blocking_pool()));

  // The listener is bound and accepting before the browser is asked to open
  // the page, so the browser never meets a refused connection and a port
  // held by another server is reported before any browser shows it.
  http::BindOutcome bound = co_await http::bind_listener(
      http::SERVER_ADDRESS, runtime.main_context(), runtime.blocking_pool());
  if (auto* error = std::get_if<runtime::FatalError>(&bound)) {
    runtime::report_fatal("binding localhost:5500 returned an error", *error);
    co_return fail();
  }
  asio::co_spawn(
      runtime.main_context(),
      http::serve_connections(std::move(std::get<asio::ip::tcp::acceptor>(bound)), routes, runtime),
      asio::detached);

  // The launcher may block (a terminal browser runs until it exits), so it
  // runs on the blocking pool while connections are served.
  auto launch = [] { return browser::open_browser(http::SERVER_URL); };
  const bool opened = co_await runtime::run_blocking(runtime.blocking_pool(), std::move(launch));

  if (!print_lines({opened ? runtime::BANNER_BROWSER_OPENED : runtime::BANNER_BROWSER_NOT_OPENED,
                    runtime::BANNER_HOW_TO_STOP, runtime::BANNER_CREDIT, runtime::BANNER_RULE})) {
    co_return fail();
  }
}

}  // namespace

int main() {
  runtime::prepare_process();

  std::optional<runtime::Runtime> built;
  try {
    built.emplace(runtime::available_processors());
  } catch (const std::system_error& error) {
    runtime::report_fatal("Failed building the Runtime", runtime::FatalError::from(error.code()));
    return runtime::FATAL_EXIT_STATUS;
  }
  runtime::Runtime& runtime = *built;

  bool failed = false;
  asio::co_spawn(runtime.main_context(), start(runtime, failed), [&](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  runtime.main_context().run();

  // Only a fatal start-up failure gets here; the runtime is shut down (its
  // threads stopped and waited for) before the process exits.
  built.reset();
  return failed ? runtime::FATAL_EXIT_STATUS : EXIT_FAILURE;
}
