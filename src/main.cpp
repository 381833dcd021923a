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
#include "runtime/cpu_count.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/runtime.hpp"
#include "setup_routing.hpp"
#include "startup/banner.hpp"
#include "startup/console.hpp"
#include "startup/fatal_report.hpp"
#include "startup/process_setup.hpp"

namespace {

using namespace velmarin;

/// Prints console lines in order; the first that cannot be written is fatal.
bool print_lines(std::initializer_list<std::string_view> lines,
                 std::source_location where = std::source_location::current()) {
  for (const std::string_view line : lines) {
    if (const std::error_code error = startup::print_line(line)) {
      startup::report_fatal("failed printing to stdout", startup::FatalError::from(error), where);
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
  if (!print_lines({startup::BANNER_RULE, startup::BANNER_STARTING, startup::BANNER_RULE})) {
    return false;
  }
  auto routes = std::make_shared<const http::RouteTable>(setup_routing());

  http::BindOutcome bound = http::bind_listener(http::SERVER_ADDRESS, runtime);
  if (auto* error = std::get_if<startup::FatalError>(&bound)) {
    startup::report_fatal("binding localhost:5500 returned an error", *error);
    return false;
  }
  // Connections are served from here on, so that a browser that fetches the
  // page at once, or one run in the foreground, finds the server answering,
  // and a port held by another server is reported before any browser shows it.
  http::serve_connections(std::move(std::get<runtime::UniqueFd>(bound)), std::move(routes),
                          runtime);

  const bool opened = open_browser(runtime);
  return print_lines({opened ? startup::BANNER_BROWSER_OPENED : startup::BANNER_BROWSER_NOT_OPENED,
                      startup::BANNER_HOW_TO_STOP, startup::BANNER_CREDIT, startup::BANNER_RULE});
}

}  // namespace

int main() {
  startup::prepare_process();

  std::optional<runtime::Runtime> built;
  try {
    built.emplace(runtime::available_processors());
  } catch (const runtime::ThreadStartError& error) {
    startup::report_fatal("failed to spawn a runtime thread",
                          startup::FatalError::from(error.code()));
    return startup::FATAL_EXIT_STATUS;
  } catch (const std::system_error& error) {
    startup::report_fatal("Failed building the Runtime", startup::FatalError::from(error.code()));
    return startup::FATAL_EXIT_STATUS;
  }

  if (start(*built)) runtime::wait_forever();
  // Only a fatal start-up failure gets here; the runtime is shut down (its
  // threads stopped and waited for) before the process exits.
  built.reset();
  return startup::FATAL_EXIT_STATUS;
}
