#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http/fields.hpp"
#include "runtime/unique_fd.hpp"

namespace velmarin::http {

/// `length` bytes of a file from `offset` on, sent straight from the file.
/// The descriptor is not open for a reply that sends no body (HEAD), which
/// still reports the length. Dropping the region closes the file.
struct FileRegion {
  runtime::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// A reply body: empty, a text (constant data referred to, or owned), or a
/// region of a file. Its length is always known before sending, so the reply
/// encoder alone writes the Content-Length.
class ReplyBody {
 public:
  ReplyBody() = default;

  /// Text with static storage duration; referred to, never copied.
  static ReplyBody constant(std::string_view text) { return ReplyBody(Storage(text)); }
  static ReplyBody text(std::string text) { return ReplyBody(Storage(std::move(text))); }
  static ReplyBody file(FileRegion region) { return ReplyBody(Storage(std::move(region))); }

  /// Empty from the start (a text or file region of no bytes is not).
  bool is_empty() const noexcept { return std::holds_alternative<std::monostate>(storage_); }

  /// The number of body bytes the reply declares.
  std::uint64_t length() const noexcept;

  /// The bytes of a text body (nothing for the other kinds).
  std::string_view text_view() const noexcept;

  /// The text of a body that owns its text, or nullptr.
  std::string* owned_text() noexcept { return std::get_if<std::string>(&storage_); }

  /// The region of a file body, or nullptr.
  FileRegion* file_region() noexcept { return std::get_if<FileRegion>(&storage_); }
  const FileRegion* file_region() const noexcept { return std::get_if<FileRegion>(&storage_); }

 private:
  using Storage = std::variant<std::monostate, std::string_view, std::string, FileRegion>;
  explicit ReplyBody(Storage storage) : storage_(std::move(storage)) {}

  Storage storage_;
};

/// What an endpoint answers to one request. Content-Length, the date and
/// connection handling are added when the head is encoded, and a HEAD
/// request's body is dropped there too.
struct Reply {
  std::uint16_t status = 200;
  HeaderFields fields;
  ReplyBody body;
};

}  // namespace velmarin::http
