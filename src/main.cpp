// Start-up: prepare the process, build the runtime, print the banner, bind
// the listener, start serving, open the browser, and serve until killed.

#include <cstdlib>
#include <future>
#include <initializer_list>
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
      runtime::report_fatal("failed printing to stdout", runtime::FatalError::from(error), where);
      return false;
    }
  }
  return true;
}

/// Asks the desktop to open the page; the launcher may block (a terminal
/// browser runs until it exits), so it runs on the blocking pool, in the
/// lane of start-up's own jobs, where it takes nothing that files need.
bool open_browser(runtime::Runtime& runtime) {
  try {
    return runtime::run_blocking(runtime, [] { return browser::open_browser(http::SERVER_URL); });
  } catch (const std::future_error&) {
    return false;  // no thread could be started for it
  }
}

/// The start-up sequence once the runtime is built; false after a fatal
/// report.
bool start(runtime::Runtime& runtime) {
  if (!print_lines({runtime::BANNER_RULE, runtime::BANNER_STARTING, runtime::BANNER_RULE})) {
    return false;
  }
  auto routes = std::make_shared<const http::RouteTable>(setup_routing());

  http::BindOutcome bound = http::bind_listener(http::SERVER_ADDRESS, runtime);
  if (auto* error = std::get_if<runtime::FatalError>(&bound)) {
    runtime::report_fatal("binding localhost:5500 returned an error", *error);
    return false;
  }
  // Connections are served from here on, so that a browser that fetches the
  // page at once, or one run in the foreground, finds the server answering,
  // and a port held by another server is reported before any browser shows it.
  http::serve_connections(std::move(std::get<runtime::UniqueFd>(bound)), std::move(routes),
                          runtime);

  const bool opened = open_browser(runtime);
  return print_lines({opened ? runtime::BANNER_BROWSER_OPENED : runtime::BANNER_BROWSER_NOT_OPENED,
                      runtime::BANNER_HOW_TO_STOP, runtime::BANNER_CREDIT, runtime::BANNER_RULE});
}

}  // namespace

int main() {
  runtime::prepare_process();

  std::optional<runtime::Runtime> built;
  try {
    built.emplace(runtime::available_processors());
  } catch (const runtime::ThreadStartError& error) {
    runtime::report_fatal("failed to spawn a runtime thread",
                          runtime::FatalError::from(error.code()));
    return runtime::FATAL_EXIT_STATUS;
  } catch (const std::system_error& error) {
    runtime::report_fatal("Failed building the Runtime", runtime::FatalError::from(error.code()));
    return runtime::FATAL_EXIT_STATUS;
  }

  if (start(*built)) runtime::wait_forever();
  // Only a fatal start-up failure gets here; the runtime is shut down (its
  // threads stopped and waited for) before the process exits.
  built.reset();
  return runtime::FATAL_EXIT_STATUS;
}
