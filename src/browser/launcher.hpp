#pragma once

#include <string_view>

namespace velmarin::browser {

/// Opens `url` in the user's web browser: the commands of `BROWSER` first, in
/// order, then the desktop's usual openers; the first that succeeds wins.
/// A graphical browser or opener is started detached (new session, standard
/// streams on "/dev/null", never waited for) and succeeds once it has been
/// started; a terminal browser runs in the foreground on the console and
/// succeeds when it exits with status 0. Returns false when nothing succeeded.
/// Safe to call from any thread: it changes no process-wide state and reads
/// the environment once.
bool open_browser(std::string_view url);

}  // namespace velmarin::browser
