// Faults while serving, in process: clients that vanish, stall or flood,
// files that change under a reply, and connections that never finish a head.
// Each checks that the server releases what it held and keeps serving others.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mounted_server.hpp"
#include "pages/pages.hpp"
#include "test_server.hpp"

namespace velmarin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Size of the large file: far more than socket buffers hold.
constexpr std::size_t LARGE_FILE_BYTES = 10 * 1000 * 1000;

/// A generous bound for "served at once" while other clients misbehave.
constexpr auto SERVED_PROMPTLY = 3s;

/// Receive buffer of the clients that read slowly; a set size also stops the
/// kernel from growing it.
constexpr int SMALL_RECEIVE_BUFFER = 64 * 1024;

/// The head of a reply: everything up to and including the empty line.
std::string read_head(Client& client) {
  std::string head;
  char byte;
  while (!head.ends_with("\r\n\r\n")) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::recv(client.fd(), &byte, 1, 0) != 1) break;
    head.push_back(byte);
  }
  return head;
}

/// Reads up to `count` bytes (fewer when the server closes or stalls for 5 s).
std::string read_bytes(Client& client, std::size_t count) {
  std::string bytes;
  std::vector<char> buffer(64 * 1024);
  while (bytes.size() < count) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n =
        ::recv(client.fd(), buffer.data(), std::min(buffer.size(), count - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

std::optional<std::uint64_t> content_length_of(const std::string& head) {
  const auto at = head.find("\r\ncontent-length: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(head.substr(at + 18));
}

void set_receive_buffer(Client& client, int bytes) {
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
}

/// Ends the connection with a reset instead of an orderly close.
void reset(Client& client) {
  const linger abort_on_close{1, 0};
  ASSERT_EQ(
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  ::shutdown(client.fd(), SHUT_RD);
}

/// The read positions of the descriptors of this process open on `path`.
std::vector<std::uint64_t> read_positions_of(const fs::path& path) {
  std::vector<std::uint64_t> positions;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::uint64_t value = 0;
    while (info >> key >> value) {
      if (key == "pos:") positions.push_back(value);
    }
  }
  return positions;
}

/// The most a TCP send buffer may grow to on this machine.
std::uint64_t largest_send_buffer() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::uint64_t low = 0, initial = 0, most = 0;
  wmem >> low >> initial >> most;
  return most;
}

/// Whether a GET / on a new connection is answered in full within the bound.
::testing::AssertionResult page_served_promptly(unsigned short port) {
  const auto start = std::chrono::steady_clock::now();
  Client client(port);
  client.send("GET / HTTP/1.1\r\n\r\n");
  const std::string reply = client.read_replies(
      1, false, static_cast<int>(std::chrono::milliseconds(SERVED_PROMPTLY).count()));
  const auto took = std::chrono::steady_clock::now() - start;
  if (!reply.starts_with("HTTP/1.1 200 OK\r\n") || !reply.ends_with(pages::ROOT_PAGE)) {
    return ::testing::AssertionFailure()
           << "no whole page within the bound; got " << reply.size() << " bytes";
  }
  return ::testing::AssertionSuccess()
         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    large_ = directory_.path() / "assets" / "large.bin";
    write_file(large_, patterned_bytes(LARGE_FILE_BYTES));
    write_file(directory_.path() / "assets" / "small.txt", "small\n");
    server_ = std::make_unique<MountedServer>(directory_.path() / "assets");
    baseline_ = open_descriptor_count();
  }

  TempDirectory directory_;
  fs::path large_;
  std::unique_ptr<MountedServer> server_;
  std::size_t baseline_ = 0;
};

/// Waits until no descriptor of this process is open on `path`.
bool file_closed_within(const fs::path& path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!read_positions_of(path).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(FaultTest, ResetMidReplyAndSlowReaderReleaseTheFileAndSpareOthers) {
  {
    Client resetter(server_->port());
    resetter.send("GET /assets/large.bin HTTP/1.1\r\n\r\n");
    const std::string head = read_head(resetter);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    ASSERT_EQ(read_bytes(resetter, 100'000).size(), 100'000u);
    reset(resetter);
  }
  EXPECT_TRUE(file_closed_within(large_, 3s)) << "the reset reply still holds its file";

  auto slow = std::make_unique<Client>(server_->port());
  set_receive_buffer(*slow, SMALL_RECEIVE_BUFFER);
  slow->send("GET /assets/large.bin HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(read_head(*slow).starts_with("HTTP/1.1 200 OK\r\n"));
  // The writer reads the file only for the write it is making, into a
  // buffer of the pool thread, so what a reply holds does not grow however
  // slowly its client reads.
  std::uint64_t received = 0;
  for (int step = 0; step < 20; ++step) {
    std::this_thread::sleep_for(25ms);
    received += read_bytes(*slow, 32 * 1024).size();
    if (step % 5 == 0) {
      EXPECT_TRUE(page_served_promptly(server_->port()));
    }
  }
  EXPECT_LT(received, LARGE_FILE_BYTES) << "the slow reader was not slow";

  // Leaving in the middle of the body releases the file too.
  slow.reset();
  EXPECT_TRUE(file_closed_within(large_, 3s)) << "the abandoned reply still holds its file";
  EXPECT_EQ(wait_for_descriptor_count(baseline_, 5s), baseline_);
}

TEST_F(FaultTest, FileShrinkingWhileSentEndsTheConnectionAfterTheBytesSent) {
  if (largest_send_buffer() + 4 * SMALL_RECEIVE_BUFFER >= LARGE_FILE_BYTES) {
    GTEST_SKIP() << "socket buffers here could take the whole file before it shrinks";
  }
  Client client(server_->port());
  set_receive_buffer(client, SMALL_RECEIVE_BUFFER);
  client.send("GET /assets/large.bin HTTP/1.1\r\n\r\n");
  const std::string head = read_head(client);
  ASSERT_EQ(content_length_of(head), LARGE_FILE_BYTES) << head;
  fs::resize_file(large_, 1000);

  const std::string body = read_bytes(client, LARGE_FILE_BYTES);
  EXPECT_LT(body.size(), LARGE_FILE_BYTES);
  // File bytes read as the shrinking happens may be the zeros of the part of
  // the page that it cleared. The reply is short of its length and the connection closes, so the client
  // knows it is incomplete; nothing else may appear.
  const std::string expected = patterned_bytes(body.size());
  std::size_t foreign = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != expected[i] && body[i] != '\0') ++foreign;
  }
  EXPECT_EQ(foreign, 0u) << "the bytes sent are the file's";
  EXPECT_TRUE(client.closed_by_server(3000));
  EXPECT_TRUE(page_served_promptly(server_->port()));
  EXPECT_TRUE(file_closed_within(large_, 3s));
}

TEST_F(FaultTest, FileGrowingWhileSentIsCutAtTheDeclaredLength) {
  Client client(server_->port());
  set_receive_buffer(client, SMALL_RECEIVE_BUFFER);
  client.send("GET /assets/large.bin HTTP/1.1\r\n\r\n");
  const std::string head = read_head(client);
  ASSERT_EQ(content_length_of(head), LARGE_FILE_BYTES) << head;
  {
    std::ofstream grow(large_, std::ios::binary | std::ios::app);
    const std::string more(1'000'000, 'x');
    grow.write(more.data(), static_cast<std::streamsize>(more.size()));
  }

  const std::string body = read_bytes(client, LARGE_FILE_BYTES);
  ASSERT_EQ(body.size(), LARGE_FILE_BYTES);
  EXPECT_TRUE(body == patterned_bytes(LARGE_FILE_BYTES)) << "the body is the declared bytes";
  // Nothing beyond the declared length, and the connection goes on.
  client.send("GET /assets/small.txt HTTP/1.1\r\n\r\n");
  const std::string next = client.read_replies(1);
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next.substr(0, 80);
  EXPECT_TRUE(next.ends_with("\r\n\r\nsmall\n")) << next.substr(0, 80);
}

TEST_F(FaultTest, EndOfStreamWhileSniffingClosesTheConnection) {
  // Nothing, a piece of the HTTP/2 preface or of a head, then the client ends
  // its side: once the server is waiting for more bytes, or right behind the
  // bytes, so that the end of stream is already there when they are read.
  for (const auto pause : {100ms, 0ms}) {
    for (const std::string_view sent : {"", "P", "PRI * HTTP/2.0", "GET / HT"}) {
      Client client(server_->port());
      std::this_thread::sleep_for(100ms);  // the server waits for the first bytes
      client.send(sent);
      std::this_thread::sleep_for(pause);
      client.shutdown_send();
      EXPECT_TRUE(client.closed_by_server(2000))
          << "still open after \"" << sent << "\", pause " << pause.count() << " ms";
    }
  }
  EXPECT_EQ(wait_for_descriptor_count(baseline_, 3s), baseline_);
}

TEST_F(FaultTest, ThousandStalledHeadsAndPrefacesDoNotDelayOthers) {
  constexpr int STALLED = 1000;
  if (!allow_descriptors(4 * STALLED)) GTEST_SKIP() << "needs " << 4 * STALLED << " descriptors";
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < STALLED; ++i) {
    stalled.push_back(std::make_unique<Client>(server_->port()));
    // Half a request head, or half the HTTP/2 preface, and then silence.
    stalled.back()->send(i % 2 == 0 ? "GET /assets/small.txt HT" : "PRI * HTTP/2.0\r\n");
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(page_served_promptly(server_->port()));
  {
    Client file_client(server_->port());
    file_client.send("GET /assets/small.txt HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(file_client.read_replies(1, false, 3000).ends_with("\r\n\r\nsmall\n"));
  }
  // The stalled ones are still waited for, silently.
  EXPECT_TRUE(stalled.front()->stays_silent(100));
  EXPECT_TRUE(stalled.back()->stays_silent(100));

  stalled.clear();
  EXPECT_EQ(wait_for_descriptor_count(baseline_, 5s), baseline_);
}

TEST(PipelineFault, HundredThousandPipelinedRequestsWhileOthersAreServed) {
  constexpr int REQUESTS = 100'000;
  constexpr int BATCH = 1000;
  constexpr std::string_view REQUEST = "GET /p HTTP/1.1\r\n\r\n";
  const std::string body = "No route defined in your elf/exe server program: /p";
  const std::string before_date =
      "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\n"
      "content-length: " +
      std::to_string(body.size()) + "\r\ndate: ";
  const std::string after_date = "\r\n\r\n" + body;
  const std::size_t reply_size = before_date.size() + 29 + after_date.size();

  // One worker: the flood and everyone else share a thread.
  TestServer server(nullptr, 1);
  Client flood(server.port());
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < BATCH; ++i) batch += REQUEST;
    for (int sent = 0; sent < REQUESTS; sent += BATCH) flood.send(batch);
  });
  std::atomic<int> answered{0};
  std::atomic<bool> all_well_formed{true};
  std::thread receiver([&] {
    std::string pending;
    std::vector<char> buffer(256 * 1024);
    while (answered < REQUESTS) {
      pollfd p{flood.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      const ssize_t n = ::recv(flood.fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (; pending.size() - at >= reply_size; at += reply_size) {
        const std::string_view reply(pending.data() + at, reply_size);
        if (!reply.starts_with(before_date) || !reply.ends_with(after_date))
          all_well_formed = false;
        ++answered;
      }
      pending.erase(0, at);
    }
  });

  int checks = 0;
  while (answered < REQUESTS && checks < 50) {
    EXPECT_TRUE(page_served_promptly(server.port()));
    ++checks;
    std::this_thread::sleep_for(50ms);
  }
  sender.join();
  receiver.join();
  EXPECT_EQ(answered.load(), REQUESTS);
  EXPECT_TRUE(all_well_formed);
  EXPECT_GT(checks, 0);
}

}  // namespace
}  // namespace velmarin::testing
