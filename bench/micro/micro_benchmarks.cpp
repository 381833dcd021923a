// Micro-benchmarks of the pure pieces that every request passes through:
// head parsing, reply-head encoding, the date cache, byte ranges, asset path
// resolution and the media-type lookup.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/date_cache.hpp"
#include "http/fields.hpp"
#include "http/head_parser.hpp"
#include "http/reply_encoder.hpp"
#include "static_files/byte_ranges.hpp"
#include "static_files/media_types.hpp"
#include "static_files/resolve_asset_path.hpp"

namespace {

using namespace velmarin;

/// What a current desktop browser sends for a script of the front end.
constexpr std::string_view BROWSER_HEAD =
    "GET /assets/assets/js/vue.global.js HTTP/1.1\r\n"
    "Host: localhost:5500\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Accept: */*\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Referer: http://localhost:5500/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

// Measures one full parse per iteration over the same constant head of 13 fields. Set against
// parse_minimal_head, with its single field, the time shows what the additional fields cost.
void parse_browser_head(benchmark::State& state) {
  for (auto _ : state) {
    http::HeadParse parse = http::parse_request_head(BROWSER_HEAD);
    // Makes the result count as used; otherwise the optimizer could drop a parse whose outcome
    // nobody reads.
    benchmark::DoNotOptimize(parse);
    // The comparison runs inside the timed loop, so it is part of the figure; a head that fails to
    // parse is reported as an error.
    if (parse.status != http::HeadParse::Status::complete)
      state.SkipWithError("head did not parse");
  }
  // Iterations times head size lets the library print a throughput in bytes per second next to the
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BROWSER_HEAD.size()));
  state.counters["head_bytes"] = static_cast<double>(BROWSER_HEAD.size());
}
BENCHMARK(parse_browser_head);

void parse_minimal_head(benchmark::State& state) {
  constexpr std::string_view head = "GET / HTTP/1.1\r\nHost: localhost:5500\r\n\r\n";
  for (auto _ : state) {
    http::HeadParse parse = http::parse_request_head(head);
    benchmark::DoNotOptimize(parse);
  }
}
BENCHMARK(parse_minimal_head);

// The field list and the output string are built before the loop, so only the clearing and the
// encoding are timed. clear() keeps the string's capacity, so later rounds normally write into
// memory that is already there.
void encode_file_reply_head(benchmark::State& state) {
  const http::HeaderFields fields = {{"content-type", "text/javascript"},
                                     {"accept-ranges", "bytes"},
                                     {"last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  // A fixed date keeps the cost of the clock and of the date cache out of this figure.
  constexpr std::string_view date = "Sun, 15 Dec 2024 08:00:00 GMT";
  std::string out;
  for (auto _ : state) {
    out.clear();
    const bool encoded =
        http::encode_reply_head(out, 200, fields, http::BodyShape{false, 524288}, {}, date);
    benchmark::DoNotOptimize(encoded);
    // The flag alone would not make the text count as used, so the buffer's address is handed over
    // too.
    benchmark::DoNotOptimize(out.data());
  }
  // The last round's head is still in the string, as clearing happens at the start of a round.
  state.counters["head_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(encode_file_reply_head);

// One field instead of three; the 1800 is only a declared length, and no page is loaded.
void encode_page_reply_head(benchmark::State& state) {
  const http::HeaderFields fields = {{"content-type", "text/html; charset=utf-8"}};
  constexpr std::string_view date = "Sun, 15 Dec 2024 08:00:00 GMT";
  std::string out;
  for (auto _ : state) {
    out.clear();
    const bool encoded =
        http::encode_reply_head(out, 200, fields, http::BodyShape{false, 1800}, {}, date);
    benchmark::DoNotOptimize(encoded);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(encode_page_reply_head);

// Calls follow each other closely, many within one second, so the average says little about a call
// that meets a new second.
void date_cache_now(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view value = http::date_cache().now();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(date_cache_now);

void byte_ranges_one(benchmark::State& state) {
  // Both ends are inclusive: 5243903 - 5242880 + 1 = 1024 bytes, starting exactly halfway into the
  // 10485760.
  const std::optional<std::string_view> value = "bytes=5242880-5243903";
  for (auto _ : state) {
    static_files::RangeOutcome outcome = static_files::parse_byte_ranges(value, 10485760);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(byte_ranges_one);

// The case of a request without a range, as a baseline for byte_ranges_one.
void byte_ranges_absent(benchmark::State& state) {
  for (auto _ : state) {
    static_files::RangeOutcome outcome = static_files::parse_byte_ranges(std::nullopt, 10485760);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(byte_ranges_absent);

// The result owns its string, so building and destroying it is counted in each round.
void resolve_typical_asset_path(benchmark::State& state) {
  constexpr std::string_view mount_path = "/assets/js/vue.global.js";
  for (auto _ : state) {
    std::optional<std::string> path = static_files::resolve_asset_path(mount_path);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(resolve_typical_asset_path);

void resolve_escaped_asset_path(benchmark::State& state) {
  // Combines a doubled slash, a "." component and four escapes: %20 is a space, and %E2%80%93 is
  // one three-byte UTF-8 character.
  constexpr std::string_view mount_path = "//images/./my%20photo%E2%80%93large.png";
  for (auto _ : state) {
    std::optional<std::string> path = static_files::resolve_asset_path(mount_path);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(resolve_escaped_asset_path);

void media_type_lookup(benchmark::State& state) {
  constexpr std::string_view paths[] = {"./assets/assets/js/vue.global.js", "./assets/index.html",
                                        "./assets/img/logo.PNG", "./assets/fonts/x.woff2",
                                        "./assets/data"};
  std::size_t i = 0;
  for (auto _ : state) {
    std::string_view type = static_files::media_type_for(paths[i]);
    benchmark::DoNotOptimize(type);
    // Steps through the five paths and wraps from 4 to 0, so the time is an average over the mix,
    // including this small step.
    i = (i + 1) % std::size(paths);
  }
}
BENCHMARK(media_type_lookup);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
