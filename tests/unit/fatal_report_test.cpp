// The fatal start-up report names the source file as the project does,
// whatever prefix the build's flags left on it.

#include "startup/fatal_report.hpp"

#include <gtest/gtest.h>

namespace velmarin::startup {
namespace {

TEST(FatalReport, NamesTheSourceFileRelativeToTheProject) {
  struct Case {
    const char* built_as;
    const char* reported;
  };
  const Case cases[] = {
      {"src/main.cpp", "src/main.cpp"},
      {"./src/main.cpp", "src/main.cpp"},  // Debian maps the source directory to "."
      {"././src/main.cpp", "src/main.cpp"},
      {"../src/main.cpp", "../src/main.cpp"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_path(c.built_as), c.reported) << c.built_as;
}

TEST(FatalReport, HasThreeLinesWithTheOsErrorNumber) {
  const FatalError error{"too many open files", "Too many open files", 24};
  const std::string report = format_fatal_report("main", std::source_location::current(),
                                                 "could not build the runtime", error);
  EXPECT_TRUE(report.starts_with("thread 'main' failed at ")) << report;
  EXPECT_NE(report.find("\ncould not build the runtime: too many open files: Too many open files "
                        "(os error 24)\nhint: "),
            std::string::npos)
      << report;
  EXPECT_TRUE(report.ends_with("\"bt\" after the failure\n")) << report;
}

}  // namespace
}  // namespace velmarin::startup
