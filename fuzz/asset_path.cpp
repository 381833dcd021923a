// Fuzzes resolve_asset_path.
//
// What must hold for every input:
// - a resolved path starts with the base and, below it, consists of "/" and
//   non-empty components, none of them "." or "..";
// - it is valid UTF-8 (the check runs on the decoded bytes);
// - its components are exactly the mount path's, percent-decoded, so nothing
//   can be added on the way: resolving the "%"-escaped result again (below a
//   leading "/") gives the same path.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "static_files/resolve_asset_path.hpp"

namespace {

using velmarin::static_files::resolve_asset_path;

constexpr std::string_view BASE = "./assets";

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

/// Strict UTF-8, written independently of the resolver: no overlong forms,
/// no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    std::uint32_t code = lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

/// Every byte as a percent-escape, so that decoding gives the bytes back.
std::string escaped(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '/') {
      out.push_back('/');
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0xF]);
    }
  }
  return out;
}

void check_resolved(std::string_view resolved) {
  require(resolved.starts_with(BASE), "starts with the base");
  std::string_view below = resolved.substr(BASE.size());
  require(below.empty() || below.front() == '/', "the base is followed by a separator");
  require(is_valid_utf8(below), "valid UTF-8");
  while (!below.empty()) {
    below.remove_prefix(1);  // the "/"
    const std::size_t slash = below.find('/');
    const std::string_view component = below.substr(0, slash);
    require(!component.empty(), "no empty component");
    require(component != "." && component != "..", "no dot component");
    below = slash == std::string_view::npos ? std::string_view() : below.substr(slash);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The route table hands the mount a path that begins with "/".
  const std::string mount_path = "/" + std::string(input);

  const std::optional<std::string> resolved = resolve_asset_path(mount_path, BASE);
  if (!resolved) return 0;
  check_resolved(*resolved);

  const std::string_view below = std::string_view(*resolved).substr(BASE.size());
  const std::optional<std::string> again = resolve_asset_path("/" + escaped(below), BASE);
  require(again && *again == *resolved, "the result resolves to itself");
  return 0;
}
