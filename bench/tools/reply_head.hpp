// What the bench clients need from the head of an HTTP/1.x reply: its status
// and how many body bytes follow. Header-only, shared by the clients that
// check every reply they read.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct ReplyHead {
  int status = 0;         // 0: no status line of HTTP
  long long length = -1;  // body bytes; -1: until the server closes
};

/// The head without its blank line.
inline ReplyHead parse_reply_head(std::string_view head) {
  constexpr std::string_view content_length = "content-length:";
  ReplyHead reply;
  // "HTTP/1.1 200 ..."
  if (head.size() >= 12 && head.starts_with("HTTP/") && head[8] == ' ') {
    const std::string_view code = head.substr(9, 3);
    if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      reply.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
  }
  for (std::size_t line = head.find("\r\n"); line != std::string_view::npos;
       line = head.find("\r\n", line + 2)) {
    const std::string_view field = head.substr(line + 2);
    if (field.size() >= content_length.size() &&
        equal_ignoring_case(field.substr(0, content_length.size()), content_length)) {
      reply.length = std::strtoll(field.data() + content_length.size(), nullptr, 10);
    }
  }
  // These never have a body, whatever their fields say.
  if (reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200)) {
    reply.length = 0;
  }
  return reply;
}

/// Collects a reply's bytes as they arrive: the head (copied only when a
/// read cuts it), then the body counted.
class ReplyReader {
 public:
  void reset() { *this = ReplyReader{}; }

  /// Takes bytes of the reply; returns how many of them belong to it (fewer
  /// than given once it is whole: the rest is beyond it).
  std::size_t take(std::string_view bytes) {
    if (!head_done_) {
      std::string_view head = bytes;
      std::size_t from = 0;
      if (!head_.empty()) {
        from = head_.size() >= 3 ? head_.size() - 3 : 0;
        head_.append(bytes);
        head = head_;
      }
      const std::size_t end = head.find("\r\n\r\n", from);
      if (end == std::string_view::npos) {
        if (head_.empty()) head_.assign(bytes);
        return bytes.size();
      }
      head_done_ = true;
      reply_ = parse_reply_head(head.substr(0, end));
      const std::size_t head_bytes_here = end + 4 - (head.size() - bytes.size());
      bytes.remove_prefix(head_bytes_here);
      head_.clear();
      return head_bytes_here + take_body(bytes);
    }
    return take_body(bytes);
  }

  bool head_done() const { return head_done_; }
  const ReplyHead& head() const { return reply_; }
  long long body_got() const { return body_got_; }
  bool whole() const { return head_done_ && reply_.length >= 0 && body_got_ >= reply_.length; }

 private:
  std::size_t take_body(std::string_view bytes) {
    std::size_t n = bytes.size();
    if (reply_.length >= 0) {
      n = static_cast<std::size_t>(
          std::min<long long>(static_cast<long long>(n), reply_.length - body_got_));
    }
    body_got_ += static_cast<long long>(n);
    return n;
  }

  std::string head_;
  bool head_done_ = false;
  ReplyHead reply_;
  long long body_got_ = 0;
};

}  // namespace bench
