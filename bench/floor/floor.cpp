// floor PORT PAGE_FILE ASSETS_DIR
//
// The least work a server can do for the benchmark's requests while keeping
// velmarin-server's rules for what happens on the wire: one thread, one
// edge-triggered epoll instance, and per request one read of the request, one
// read without waiting that looks for the end of the client's stream before
// the reply (normally EAGAIN), and one write of the reply. GET / is answered
// from memory with the bytes of PAGE_FILE; /assets/NAME opens, stats, reads
// and closes its file on every request, on this same thread; anything else
// gets the 404 text. The replies are byte for byte those of velmarin-server,
// the date aside, so that its throughput is an upper bound for ours.
//
// It is a yardstick, not a server for users: it assumes that one read brings
// whole request heads, reads no request bodies, does not decode percent
// escapes, answers 304 only when If-Modified-Since equals the file's time, and
// understands one range of the form bytes=A-B or bytes=A-.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t IN_BYTES = 64 * 1024;  // one read buffer, shared by all connections
constexpr std::size_t MAX_PIECES = 512;      // a gathered write stays well under IOV_MAX
constexpr std::string_view NOT_FOUND_TEXT = "No route defined in your elf/exe server program: ";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

/// An HTTP date; the clock's one is formatted at most once a second.
std::string_view http_date(std::time_t t, char (&out)[32]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return {out, std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm)};
}

std::string_view now_date() {
  static char text[32];
  static std::time_t shown = -1;
  static std::string_view view;
  const std::time_t t = std::time(nullptr);  // vDSO: no system call
  if (t != shown) view = http_date(shown = t, text);
  return view;
}

std::string_view media_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".js", "text/javascript"},    {".css", "text/css"},      {".html", "text/html"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"},      {".txt", "text/plain"},    {".wasm", "application/wasm"}};
  for (const auto& [ending, type] : TYPES) {
    if (name.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

struct Request {
  std::string_view method, target, version, if_modified_since, range, connection;
};

/// Splits one head (without its final CRLF CRLF); false if the request line is malformed.
bool parse_head(std::string_view head, Request& r) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const std::string_view name = line.substr(0, colon);
    if (equal_ignoring_case(name, "if-modified-since")) r.if_modified_since = value;
    if (equal_ignoring_case(name, "range")) r.range = value;
    if (equal_ignoring_case(name, "connection")) r.connection = value;
  }
  return true;
}

/// The replies of one round of requests on a connection: heads and file bytes
/// in `text`, the page by reference, all sent with one gathered write.
struct Output {
  struct Piece {
    const char* fixed;  // nullptr: `offset` into text
    std::size_t offset, length;
  };
  std::string text;
  std::vector<Piece> pieces;

  void add(std::string_view s) {
    if (!pieces.empty() && pieces.back().fixed == nullptr &&
        pieces.back().offset + pieces.back().length == text.size()) {
      pieces.back().length += s.size();
    } else {
      pieces.push_back({nullptr, text.size(), s.size()});
    }
    text.append(s);
  }
  void add_number(std::uint64_t n) {
    char digits[24];
    add({digits, static_cast<std::size_t>(std::to_chars(digits, digits + 24, n).ptr - digits)});
  }
  void add_fixed(std::string_view s) { pieces.push_back({s.data(), 0, s.size()}); }
  void clear() {
    text.clear();
    pieces.clear();
  }
};

struct Connection {
  int fd;
  std::string unparsed;  // the start of a request head that a read cut off
  std::string unsent;    // what the socket did not take
  bool closing = false;  // close once unsent is out
};

class Floor {
 public:
  Floor(std::string page, int assets) : page_(std::move(page)), assets_(assets) {}
  void run(int listener);

 private:
  void accept_all();
  void serve(Connection& c);
  bool answer(const Request& r, bool http10, bool keep_alive);
  void answer_asset(const Request& r, std::string_view status_line_version, bool keep_alive,
                    bool head_only);
  void finish_head(bool http10_keep_alive);
  bool write_out(Connection& c);
  void write_unsent(Connection& c);
  void close_connection(Connection& c);

  std::string page_;
  int assets_;
  int epoll_ = -1;
  int listener_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;  // by descriptor
  char in_[IN_BYTES];
  Output out_;
};

void Floor::run(int listener) {
  listener_ = listener;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) fail("epoll_create1");
  epoll_event ev{EPOLLIN | EPOLLET, {.fd = listener}};
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &ev) != 0) fail("epoll_ctl");
  epoll_event events[256];
  for (;;) {
    const int n = epoll_wait(epoll_, events, 256, -1);
    if (n < 0 && errno != EINTR) fail("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener_) {
        accept_all();
        continue;
      }
      Connection* c = connections_[static_cast<std::size_t>(fd)].get();
      if (c == nullptr) continue;
      if ((events[i].events & EPOLLOUT) && !c->unsent.empty()) write_unsent(*c);
      if (connections_[static_cast<std::size_t>(fd)] == nullptr) continue;
      if (c->unsent.empty() && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) {
        serve(*c);
      }
    }
  }
}

void Floor::accept_all() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        std::fprintf(stderr, "floor: accept4: %s\n", std::strerror(errno));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const auto slot = static_cast<std::size_t>(fd);
    if (connections_.size() <= slot) connections_.resize(slot + 1);
    connections_[slot] = std::make_unique<Connection>(Connection{fd, {}, {}, false});
    epoll_event ev{EPOLLIN | EPOLLRDHUP | EPOLLET, {.fd = fd}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) close_connection(*connections_[slot]);
  }
}

void Floor::close_connection(Connection& c) {
  const auto slot = static_cast<std::size_t>(c.fd);
  close(c.fd);  // also leaves the epoll set
  connections_[slot].reset();
}

// One read, then every whole request in it; before each reply whose request
// is the last one buffered, the look for the end of the client's stream,
// which may also bring further pipelined requests. Edge-triggered readiness
// comes again only for new bytes, so a read that filled the buffer, which may
// have left some in the socket, is followed by another round.
void Floor::serve(Connection& c) {
  for (bool filled = true; filled && c.unsent.empty();) {
    std::size_t length = c.unparsed.size();
    std::memcpy(in_, c.unparsed.data(), length);
    c.unparsed.clear();
    const ssize_t n = read(c.fd, in_ + length, IN_BYTES - length);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return close_connection(c);
    if (n > 0) length += static_cast<std::size_t>(n);
    filled = length == IN_BYTES;

    out_.clear();
    std::size_t position = 0;
    bool ended = false, keep_open = true;
    while (keep_open && c.unsent.empty()) {
      const std::string_view buffered(in_ + position, length - position);
      const std::size_t head_end = buffered.find("\r\n\r\n");
      if (head_end == std::string_view::npos) {
        if (length - position == IN_BYTES) return close_connection(c);  // head too large
        break;
      }
      Request r;
      if (!parse_head(buffered.substr(0, head_end), r)) return close_connection(c);
      const bool http10 = r.version == "HTTP/1.0";
      const bool keep_alive = http10 ? equal_ignoring_case(r.connection, "keep-alive")
                                     : !equal_ignoring_case(r.connection, "close");
      const std::size_t text_mark = out_.text.size(), piece_mark = out_.pieces.size();
      keep_open = answer(r, http10, keep_alive);
      position += head_end + 4;

      if (position == length) {
        // Everything read is answered (the reply refers to `in_` no more),
        // so the look reads to the start of the buffer.
        position = length = 0;
        const ssize_t got = recv(c.fd, in_, IN_BYTES, 0);
        if (got > 0) length = static_cast<std::size_t>(got);
        filled = length == IN_BYTES;
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          // The client has ended its side: it does not get this reply.
          out_.text.resize(text_mark);
          out_.pieces.resize(piece_mark);
          ended = true;
          break;
        }
      }
      if (out_.pieces.size() >= MAX_PIECES && !write_out(c)) return close_connection(c);
    }
    if (!write_out(c) || ended) return close_connection(c);
    if (!keep_open) {
      if (c.unsent.empty()) return close_connection(c);
      c.closing = true;
    }
    c.unparsed.assign(in_ + position, length - position);
  }
}

bool Floor::answer(const Request& r, bool http10, bool keep_alive) {
  const std::string_view version = http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  const bool head_only = r.method == "HEAD";
  const bool http10_keep_alive = http10 && keep_alive;
  if (r.method != "GET" && !head_only) {
    out_.add(version);
    out_.add("405 Method Not Allowed\r\nallow: GET,HEAD\r\ncontent-length: 0\r\n");
    finish_head(http10_keep_alive);
  } else if (const std::string_view path = r.target.substr(0, r.target.find('?')); path == "/") {
    out_.add(version);
    out_.add("200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: ");
    out_.add_number(page_.size());
    out_.add("\r\n");
    finish_head(http10_keep_alive);
    if (!head_only) out_.add_fixed(page_);
  } else if (path.starts_with("/assets/")) {
    answer_asset(r, version, http10_keep_alive, head_only);
  } else {
    out_.add(version);
    out_.add("404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ");
    out_.add_number(NOT_FOUND_TEXT.size() + r.target.size());
    out_.add("\r\n");
    finish_head(http10_keep_alive);
    if (!head_only) {
      out_.add(NOT_FOUND_TEXT);
      out_.add(r.target);
    }
  }
  return keep_alive;
}

void Floor::finish_head(bool http10_keep_alive) {
  if (http10_keep_alive) out_.add("connection: keep-alive\r\n");
  out_.add("date: ");
  out_.add(now_date());
  out_.add("\r\n\r\n");
}

void Floor::answer_asset(const Request& r, std::string_view version, bool http10_keep_alive,
                         bool head_only) {
  std::string name(r.target.substr(8, r.target.find('?') - 8));
  const bool safe = !name.empty() && name.find("..") == std::string::npos && name.front() != '/';
  const int file = safe ? openat(assets_, name.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st {};
  if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (file >= 0) close(file);
    out_.add(version);
    out_.add("404 Not Found\r\ncontent-length: 0\r\n");
    return finish_head(http10_keep_alive);
  }
  char modified_text[32];
  const std::string_view modified = http_date(st.st_mtim.tv_sec, modified_text);
  if (r.if_modified_since == modified) {
    close(file);
    out_.add(version);
    out_.add("304 Not Modified\r\n");
    return finish_head(http10_keep_alive);
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t first = 0, last = size - 1;
  bool partial = false, satisfiable = true;
  if (r.range.starts_with("bytes=") && r.range.find(',') == std::string_view::npos) {
    const char* p = r.range.data() + 6;
    const char* end = r.range.data() + r.range.size();
    auto [after_first, e1] = std::from_chars(p, end, first);
    if (e1 == std::errc() && after_first < end && *after_first == '-') {
      partial = true;
      if (after_first + 1 < end) {
        std::from_chars(after_first + 1, end, last);
      } else {
        last = size - 1;
      }
      last = std::min(last, size - 1);
      satisfiable = first < size && first <= last;
    }
  }

  out_.add(version);
  out_.add(!partial ? "200 OK" : satisfiable ? "206 Partial Content" : "416 Range Not Satisfiable");
  out_.add("\r\ncontent-type: ");
  out_.add(media_type(name));
  out_.add("\r\naccept-ranges: bytes\r\nlast-modified: ");
  out_.add(modified);
  if (partial) {
    out_.add("\r\ncontent-range: bytes ");
    if (satisfiable) {
      out_.add_number(first);
      out_.add("-");
      out_.add_number(last);
    } else {
      out_.add("*");
    }
    out_.add("/");
    out_.add_number(size);
  }
  const std::uint64_t length = !satisfiable ? 0 : size == 0 ? 0 : last - first + 1;
  out_.add("\r\ncontent-length: ");
  out_.add_number(length);
  out_.add("\r\n");
  finish_head(http10_keep_alive);
  if (!head_only && length > 0) {
    // The file's bytes go straight into the output: a read of the whole file,
    // or a positioned read of the range.
    const std::size_t at = out_.text.size();
    out_.text.resize(at + length);
    const ssize_t got = partial ? pread(file, out_.text.data() + at, length, first)
                                : read(file, out_.text.data() + at, length);
    if (got != static_cast<ssize_t>(length)) {
      std::fprintf(stderr, "floor: short read of %s\n", name.c_str());
      std::memset(out_.text.data() + at, 0, length);  // the declared length is still sent
    }
    out_.pieces.push_back({nullptr, at, length});
  }
  close(file);
}

// One gathered write of everything answered; what the socket does not take
// waits for EPOLLOUT. False if the connection failed.
bool Floor::write_out(Connection& c) {
  if (out_.pieces.empty()) return true;
  iovec iov[MAX_PIECES + 8];
  std::size_t count = 0, total = 0;
  for (const auto& piece : out_.pieces) {
    const char* base = piece.fixed != nullptr ? piece.fixed : out_.text.data() + piece.offset;
    iov[count++] = {const_cast<char*>(base), piece.length};
    total += piece.length;
  }
  ssize_t n = writev(c.fd, iov, static_cast<int>(count));
  if (n < 0 && errno != EAGAIN) return false;
  auto written = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  if (written < total) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t skip = std::min(written, iov[i].iov_len);
      written -= skip;
      c.unsent.append(static_cast<const char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
    }
    epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.fd = c.fd}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }
  out_.clear();
  return true;
}

void Floor::write_unsent(Connection& c) {
  while (!c.unsent.empty()) {
    const ssize_t n = write(c.fd, c.unsent.data(), c.unsent.size());
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return close_connection(c);
    c.unsent.erase(0, static_cast<std::size_t>(n));
  }
  if (c.closing) return close_connection(c);
  epoll_event ev{EPOLLIN | EPOLLRDHUP | EPOLLET, {.fd = c.fd}};
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  serve(c);  // requests that arrived meanwhile
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: floor PORT PAGE_FILE ASSETS_DIR\n");
    return 2;
  }
  std::ifstream page_file(argv[2], std::ios::binary);
  if (!page_file) fail("page file");
  std::string page((std::istreambuf_iterator<char>(page_file)), std::istreambuf_iterator<char>());
  const int assets = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (assets < 0) fail("assets directory");
  signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (listen(listener, 4096) != 0) fail("listen");
  std::fprintf(stderr, "floor: listening on 127.0.0.1:%s\n", argv[1]);

  auto floor = std::make_unique<Floor>(std::move(page), assets);
  floor->run(listener);
}
