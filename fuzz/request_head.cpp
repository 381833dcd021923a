// Fuzzes the request-head parser and, behind a head that declares a chunked
// body, the chunked-body decoder.
//
// What must hold for every input:
// - the parse ends as complete, incomplete or one of the three head errors;
// - a complete head lies within the input and within every limit, its parts
//   hold only the bytes their grammar allows, and its target carries no "#";
// - the parse does not depend on how the bytes arrived: every prefix of a
//   complete head is incomplete, the head alone parses the same, and a parse
//   resumed over growing pieces (as a connection makes it) agrees with a
//   fresh one at every step;
// - an error stands: once a prefix fails, the whole input fails the same
//   way, so a fault answered before the head has ended is the one a reader
//   of the whole head would meet first;
// - the chunked decoder takes no more than it is fed, and gives the same
//   verdict fed at once or byte by byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http/chunked_decoder.hpp"
#include "http/head_parser.hpp"
#include "http/limits.hpp"

namespace {

using velmarin::http::BodyFraming;
using velmarin::http::ChunkedDecoder;
using velmarin::http::HeadError;
using velmarin::http::HeadParse;
using velmarin::http::HttpVersion;
using velmarin::http::ParsedHead;
using velmarin::http::RequestTarget;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

/// Bytes a request-target may hold at all.
bool is_target_byte(unsigned char c) {
  return (c >= 0x21 && c <= 0x3B) || c == 0x3D || (c >= 0x3F && c <= 0x7E);
}

bool only_target_bytes(std::string_view text) {
  for (const char c : text) {
    if (!is_target_byte(static_cast<unsigned char>(c)) || c == '#') return false;
  }
  return true;
}

/// A field value: HTAB, SP, visible ASCII and obs-text, without surrounding whitespace.
bool is_field_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && byte != ' ' && (byte < 0x21 || byte == 0x7F)) return false;
  }
  if (value.empty()) return true;
  const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  return !is_ws(value.front()) && !is_ws(value.back());
}

void check_target(const RequestTarget& target) {
  require(only_target_bytes(target.scheme), "scheme bytes");
  require(only_target_bytes(target.authority), "authority bytes");
  require(only_target_bytes(target.path), "path bytes");
  require(target.path.find('`') == std::string::npos, "grave accent in the path");
  if (target.query) {
    require(only_target_bytes(*target.query), "query bytes");
    require(target.query->find('"') == std::string::npos, "double quote in the query");
  }
  std::size_t length = target.scheme.size() + target.authority.size() + target.path.size();
  if (target.query) length += target.query->size() + 1;
  require(length <= velmarin::http::MAX_TARGET_BYTES, "target longer than its limit");
  switch (target.form) {
    case RequestTarget::Form::origin:
      require(target.path.starts_with('/'), "origin form without a leading slash");
      break;
    case RequestTarget::Form::absolute:
      require(!target.scheme.empty(), "absolute form without a scheme");
      require(target.path.starts_with('/'), "absolute form path");
      break;
    case RequestTarget::Form::authority:
      require(!target.authority.empty() && !target.query, "authority form parts");
      break;
    case RequestTarget::Form::asterisk:
      require(target.path == "*" && !target.query, "asterisk form parts");
      break;
  }
}

void check_complete(const ParsedHead& head, std::string_view input) {
  require(head.consumed > 0 && head.consumed <= input.size(), "consumed within the input");
  require(head.consumed <= velmarin::http::MAX_HEAD_BYTES, "head within MAX_HEAD_BYTES");
  require(input[head.consumed - 1] == '\n', "a head ends with a line end");
  require(is_token(head.request.method), "method is a token");
  check_target(head.request.target);
  require(head.request.fields.size() <= velmarin::http::MAX_HEAD_FIELDS, "field count");
  for (const auto& field : head.request.fields) {
    require(is_token(field.name), "field name is a token");
    require(field.name.size() <= velmarin::http::MAX_FIELD_NAME_BYTES, "field name length");
    require(is_field_value(field.value), "field value bytes");
  }
  const bool http_1_0 = head.request.version == HttpVersion::http_1_0;
  if (http_1_0) {
    require(head.framing.kind != BodyFraming::Kind::chunked, "chunked body in HTTP/1.0");
  }
  if (head.expect_continue) {
    require(!http_1_0 && head.framing.kind != BodyFraming::Kind::none, "100-continue counts");
  }
  if (head.framing.kind == BodyFraming::Kind::length) {
    require(head.framing.length < velmarin::http::MAX_CONTENT_LENGTH_EXCLUSIVE,
            "content-length below its limit");
  }
}

/// The chunked decoder fed at once and byte by byte must agree.
void check_chunked(std::string_view body) {
  ChunkedDecoder whole;
  const std::size_t taken = whole.feed(body);
  require(taken <= body.size(), "decoder took more than fed");
  if (whole.status() == ChunkedDecoder::Status::need_more) {
    require(taken == body.size(), "decoder wants more but left bytes");
  }

  ChunkedDecoder bytewise;
  std::size_t taken_bytewise = 0;
  for (std::size_t i = 0; i < body.size() && bytewise.status() == ChunkedDecoder::Status::need_more;
       ++i) {
    const std::size_t n = bytewise.feed(body.substr(i, 1));
    require(n <= 1, "decoder took more than one byte of one");
    taken_bytewise += n;
  }
  require(whole.status() == bytewise.status(), "decoder verdict depends on the split");
  if (whole.status() == ChunkedDecoder::Status::done) {
    require(taken == taken_bytewise, "decoder end depends on the split");
  }
}

/// Parses the input as it would arrive in pieces whose sizes the input's first byte picks, the
/// scan carried from each attempt to the next; every attempt must agree with a fresh parse.
void check_resumed(std::string_view input, const HeadParse& fresh_whole) {
  const std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 61;
  velmarin::http::HeadScan scan;
  for (std::size_t size = std::min(piece, input.size());;
       size = std::min(size + piece, input.size())) {
    const std::string_view prefix = input.substr(0, size);
    const HeadParse resumed = velmarin::http::parse_request_head(prefix, scan);
    const HeadParse fresh =
        size == input.size() ? fresh_whole : velmarin::http::parse_request_head(prefix);
    require(resumed.status == fresh.status, "a resumed parse ends as a fresh one");
    if (resumed.status == HeadParse::Status::error) {
      require(resumed.error == fresh.error, "a resumed parse fails as a fresh one");
      require(fresh_whole.status == HeadParse::Status::error && fresh_whole.error == fresh.error,
              "an error stands as more bytes arrive");
    }
    if (resumed.status == HeadParse::Status::complete) {
      require(resumed.head.consumed == fresh.head.consumed &&
                  resumed.head.request.fields.size() == fresh.head.request.fields.size() &&
                  resumed.head.request.target.path == fresh.head.request.target.path,
              "a resumed parse yields the same head");
    }
    if (resumed.status != HeadParse::Status::incomplete || size == input.size()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const HeadParse parse = velmarin::http::parse_request_head(input);
  check_resumed(input, parse);

  switch (parse.status) {
    case HeadParse::Status::incomplete:
      require(input.size() < velmarin::http::MAX_HEAD_BYTES, "incomplete at MAX_HEAD_BYTES");
      return 0;
    case HeadParse::Status::error:
      require(parse.error == HeadError::bad_request || parse.error == HeadError::target_too_long ||
                  parse.error == HeadError::oversize,
              "a defined error");
      return 0;
    case HeadParse::Status::complete:
      break;
    default:
      require(false, "a defined status");
  }

  const ParsedHead& head = parse.head;
  check_complete(head, input);

  // The head alone parses the same; any shorter prefix is still incomplete,
  // since the connection parses again as every piece arrives.
  const std::string_view alone = input.substr(0, head.consumed);
  const HeadParse again = velmarin::http::parse_request_head(alone);
  require(again.status == HeadParse::Status::complete && again.head.consumed == head.consumed,
          "the head alone parses the same");
  require(again.head.request.fields.size() == head.request.fields.size(),
          "the head alone has the same fields");
  const std::size_t cuts[] = {head.consumed - 1, head.consumed / 2,
                              size > 0 ? data[0] % head.consumed : 0};
  for (const std::size_t cut : cuts) {
    const HeadParse prefix = velmarin::http::parse_request_head(input.substr(0, cut));
    require(prefix.status == HeadParse::Status::incomplete, "a prefix of a head is incomplete");
  }

  if (head.framing.kind == BodyFraming::Kind::chunked) check_chunked(input.substr(head.consumed));
  return 0;
}
