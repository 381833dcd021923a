#include "static_files/resolve_asset_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::static_files {
namespace {

TEST(ResolveAssetPath, MapsMountPathsBelowTheBase) {
  struct Case {
    std::string mount_path;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {"/", "./assets"},
      {"//", "./assets"},
      {"/.", "./assets"},
      {"/js/app.js", "./assets/js/app.js"},
      {"/js/app.js/", "./assets/js/app.js"},
      {"//js///app.js", "./assets/js/app.js"},
      {"/./js/./app.js", "./assets/js/app.js"},
      {"/JS/x.PNG", "./assets/JS/x.PNG"},
      {"/my%20file.js", "./assets/my file.js"},
      {"/a+b.js", "./assets/a+b.js"},
      {"/%ZZ.js", "./assets/%ZZ.js"},
      {"/100%", "./assets/100%"},
      {"/a%4", "./assets/a%4"},
      {"/%41%62%6a%4A", "./assets/AbjJ"},
      {"/img%2Flogo.png", "./assets/img/logo.png"},  // an encoded "/" inside separates
      {"/img%2f%2flogo.png", "./assets/img/logo.png"},
      {"/.%2F%2Fetc", "./assets/etc"},  // what stays below the base is fine
      {"/%2E/app.js", "./assets/app.js"},
      {"/...", "./assets/..."},
      {"/..a/b..", "./assets/..a/b.."},
      {"/..\\x", "./assets/..\\x"},  // a backslash is an ordinary byte here
      {"/a\\..\\..\\b", "./assets/a\\..\\..\\b"},
      {"/c:/x", "./assets/c:/x"},
      {"/caf%C3%A9.css", "./assets/caf\xC3\xA9.css"},
      {"/\xF0\x9F\x98\x80.png", "./assets/\xF0\x9F\x98\x80.png"},
      {"/a%00b.js", std::string("./assets/a\0b.js", 15)},  // kept, for the open to refuse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_asset_path(c.mount_path), c.resolved) << c.mount_path;
  }
  EXPECT_EQ(resolve_asset_path("/x/y", "base"), "base/x/y");
}

TEST(ResolveAssetPath, RejectsEscapesAndInvalidText) {
  const std::vector<std::string> cases = {
      "/..",
      "/../secret",
      "/a/../b",
      "/a/..",
      "/%2e%2e/secret",
      "/%2E%2E/secret",
      "/.%2e/secret",
      "/a%2F..%2Fb",
      "/a/%2e%2e%2fb",
      "/%2Fetc/passwd",
      "/%2fetc/passwd",
      "//%2F",
      "/%FF.js",          // not UTF-8 after decoding
      "/\xFF.js",         // not UTF-8 as sent
      "/%C0%AE%C0%AE/x",  // overlong "."
      "/%C0%AF",          // overlong "/"
      "/%E0%80%AE",       // overlong "." in three bytes
      "/%ED%A0%80",       // a surrogate
      "/%F4%90%80%80",    // above U+10FFFF
      "/%C3",             // cut short
      "/%80",             // a lone continuation byte
  };
  for (const auto& path : cases) {
    EXPECT_EQ(resolve_asset_path(path), std::nullopt) << path;
  }
}

}  // namespace
}  // namespace velmarin::static_files
