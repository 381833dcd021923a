/*
 * Checks how a file path or bare extension is turned into a media type string. Small tables of
 * paths and expected types run through media_type_for, while media_type_for_extension gets the
 * extension alone, without its dot. The last test walks the rows returned by media_type_rows and
 * looks each one up again, which ties the table to the lookup. The tests share no state, so they
 * can run in any order.
 */
#include "static_files/media_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::static_files {
namespace {

struct Case {
  std::string path;
  // A view is enough here because each expected type is a string literal, which outlives the table
  // of cases.
  std::string_view media_type;
};

// Only the last extension counts: "app.js.map" is looked up as "map" and gives text/plain, not the
// script type. The repeated "assets" directories play no part in the result.
TEST(MediaTypeFor, FrontEndFileTypes) {
  const std::vector<Case> cases = {
      {"./assets/index.html", "text/html"},
      {"./assets/old/page.htm", "text/html"},
      {"./assets/assets/js/vue.global.js", "text/javascript"},
      {"./assets/components/App.jsx", "text/javascript"},
      {"./assets/assets/js/vue.esm-browser.mjs", "application/javascript"},
      {"./assets/css/site.css", "text/css"},
      {"./assets/data/strings.json", "application/json"},
      {"./assets/js/app.js.map", "text/plain"},
      {"./assets/robots.txt", "text/plain"},
      {"./assets/feed.xml", "text/xml"},
      {"./assets/table.csv", "text/csv"},
      {"./assets/README.md", "text/markdown"},
      {"./assets/favicon.ico", "image/x-icon"},
      {"./assets/img/logo.png", "image/png"},
      {"./assets/img/photo.jpg", "image/jpeg"},
      {"./assets/img/photo.jpeg", "image/jpeg"},
      {"./assets/img/spinner.gif", "image/gif"},
      {"./assets/img/icon.svg", "image/svg+xml"},
      {"./assets/img/icon.svgz", "image/svg+xml"},
      {"./assets/img/hero.webp", "image/webp"},
      {"./assets/img/hero.avif", "image/avif"},
      {"./assets/img/old.bmp", "image/bmp"},
      {"./assets/fonts/inter.woff", "application/font-woff"},
      {"./assets/fonts/inter.woff2", "font/woff2"},
      {"./assets/fonts/inter.ttf", "font/ttf"},
      {"./assets/fonts/inter.otf", "application/font-sfnt"},
      {"./assets/fonts/inter.eot", "application/vnd.ms-fontobject"},
      {"./assets/sound/click.mp3", "audio/mpeg"},
      {"./assets/sound/click.wav", "audio/wav"},
      {"./assets/sound/click.ogg", "audio/ogg"},
      {"./assets/video/intro.mp4", "video/mp4"},
      {"./assets/video/intro.webm", "video/webm"},
      {"./assets/video/stream.ts", "video/vnd.dlna.mpeg-tts"},
      {"./assets/docs/manual.pdf", "application/pdf"},
      {"./assets/wasm/core.wasm", "application/wasm"},
      {"./assets/download/bundle.zip", "application/zip"},
      {"./assets/site.webmanifest", "application/manifest+json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_type_for(c.path), c.media_type) << c.path;
  }
}

TEST(MediaTypeFor, ExtensionIgnoresLetterCase) {
  EXPECT_EQ(media_type_for("./assets/JS/x.PNG"), "image/png");
  EXPECT_EQ(media_type_for("./assets/App.Js"), "text/javascript");
  EXPECT_EQ(media_type_for("./assets/INDEX.HTML"), "text/html");
  EXPECT_EQ(media_type_for_extension("WebManifest"), "application/manifest+json");
}

// The path with an embedded NUL is built with an explicit length of 12, since a plain literal
// would be cut at the NUL and test "./assets/a" instead.
TEST(MediaTypeFor, DefaultType) {
  const std::vector<std::string> cases = {
      "./assets/data",  // no extension
      "./assets/.env",  // a leading dot is no extension
      "./assets/.hidden",
      "./assets/x.",              // empty extension
      "./assets/lib/module.cjs",  // not in the table
      "./assets/components/App.tsx",
      "./assets/file.unknownextension",
      "./assets/file.aVeryLongExtensionThatNoTableHoldsAtAll",
      "./assets/dir.js/data",  // a dot in a directory name does not count
      "./assets",
      "",
      std::string("./assets/a\0b", 12),
  };
  // Every path here must fall back to the default type, including the empty path and one that
  // names only a directory.
  for (const auto& path : cases) {
    EXPECT_EQ(media_type_for(path), DEFAULT_MEDIA_TYPE) << path;
  }
  EXPECT_EQ(media_type_for_extension(""), DEFAULT_MEDIA_TYPE);
}

// A leading dot does not start an extension, but a later dot in the same name does.
TEST(MediaTypeFor, HiddenNamesWithAnExtension) {
  EXPECT_EQ(media_type_for("./assets/.config.json"), "application/json");
  EXPECT_EQ(media_type_for("./assets/archive.tar.zip"), "application/zip");
}

TEST(MediaTypeRows, EveryRowIsFoundByItsExtension) {
  const auto rows = media_type_rows();
  // Guards against an empty or truncated table, with which the loop below would pass without
  // checking much.
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& row : rows) {
    // Fails if two rows share an extension but differ in type, because one lookup can return only
    // one of them.
    EXPECT_EQ(media_type_for_extension(row.extension), row.media_type) << row.extension;
    // The table holds bare types, so a parameter such as a charset must not appear in a row.
    EXPECT_EQ(row.media_type.find(';'), std::string_view::npos) << row.extension;
  }
}

}  // namespace
}  // namespace velmarin::static_files
