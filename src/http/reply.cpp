/*
 * Works out a reply body's size and text from whichever alternative its variant holds.
 */
#include "http/reply.hpp"

namespace velmarin::http {

std::uint64_t ReplyBody::length() const noexcept {
  if (const auto* region = file_region()) return region->length;
  // An empty body yields an empty view here, so its length is 0.
  return text_view().size();
}

std::string_view ReplyBody::text_view() const noexcept {
  if (const auto* view = std::get_if<std::string_view>(&storage_)) return *view;
  if (const auto* owned = std::get_if<std::string>(&storage_)) return *owned;
  return {};
}

}  // namespace velmarin::http
