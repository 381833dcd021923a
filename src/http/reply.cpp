#include "http/reply.hpp"

namespace velmarin::http {

std::optional<std::uint64_t> ReplyBody::fixed_length() const noexcept {
  if (is_empty()) return 0;
  if (const auto* view = std::get_if<std::string_view>(&storage_)) return view->size();
  if (const auto* owned = std::get_if<std::string>(&storage_)) return owned->size();
  return stream_ptr()->exact_length();
}

std::string_view ReplyBody::text_view() const noexcept {
  if (const auto* view = std::get_if<std::string_view>(&storage_)) return *view;
  if (const auto* owned = std::get_if<std::string>(&storage_)) return *owned;
  return {};
}

BodyStream* ReplyBody::stream_ptr() const noexcept {
  if (const auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&storage_)) {
    return stream->get();
  }
  return nullptr;
}

}  // namespace velmarin::http
