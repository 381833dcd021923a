/*
 * Turns a percent-encoded mount path into a file-system path under a base directory, or into
 * nothing. The path loses its leading slashes, is decoded once, checked as UTF-8 and then rebuilt
 * component by component. The checks run on the decoded bytes, so an encoded dot counts like a
 * plain one. The work is on text alone: no file is looked up and no link is followed.
 */
#include "static_files/resolve_asset_path.hpp"

#include <cstdint>

#include "http/syntax.hpp"

namespace velmarin::static_files {

namespace {

using http::hex_value;

/// "%" and two hex digits become that byte; any other "%" and "+" stay as they are.
std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%252F"
        // ends as "%2F".
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    // The smallest value that needs this many bytes: C0 AF decodes to 0x2F, below 0x80, and is
    // refused as overlong.
    std::uint32_t min_code_point = 0;
    std::uint32_t code_point = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      min_code_point = 0x80;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      min_code_point = 0x800;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      min_code_point = 0x10000;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before the loop would read past it.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < min_code_point || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> resolve_asset_path(std::string_view mount_path, std::string_view base) {
  while (!mount_path.empty() && mount_path.front() == '/') mount_path.remove_prefix(1);
  const std::string decoded = percent_decode(mount_path);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  // Only an encoded "%2F" can still lead here; it would name an absolute path.
  if (!decoded.empty() && decoded.front() == '/') return std::nullopt;

  std::string resolved(base);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    // Refused rather than resolved, so even "a/../b" yields nothing, while "..." is an ordinary
    // name.
    if (component == "..") return std::nullopt;
    resolved.push_back('/');
    resolved.append(component);
  }
  // With base "./assets", "/a//./b/" gives "./assets/a/b", and "/" gives the base itself.
  return resolved;
}

}  // namespace velmarin::static_files
