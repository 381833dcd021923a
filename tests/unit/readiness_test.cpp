// What a connection remembers of its socket's readiness between edges, and
// across a loan of the socket to a job on another thread.

#include "http/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>

namespace velmarin::http {
namespace {

TEST(Readiness, ANewSocketIsReadAndWrittenAtOnce) {
  const Readiness readiness;
  EXPECT_TRUE(readiness.readable());
  EXPECT_TRUE(readiness.writable());
}

TEST(Readiness, AnEdgeIsRememberedUntilAReadOrWriteFindsTheSocketEmptyOrFull) {
  Readiness readiness;
  readiness.found_empty();
  readiness.found_full();
  EXPECT_FALSE(readiness.readable());
  EXPECT_FALSE(readiness.writable());

  readiness.on_events(EPOLLOUT);
  EXPECT_FALSE(readiness.readable());
  EXPECT_TRUE(readiness.writable());
  readiness.on_events(EPOLLIN);
  EXPECT_TRUE(readiness.readable());

  // A read that fills its room may leave more behind; one that does not has
  // emptied the socket.
  readiness.after_read(100, 100);
  EXPECT_TRUE(readiness.readable());
  readiness.after_read(10, 100);
  EXPECT_FALSE(readiness.readable());
}

TEST(Readiness, AnAnnouncedEndOfStreamStaysToBeRead) {
  // The end of the stream came with the last bytes: the read that got them
  // did not meet it, and no edge will announce it again.
  for (const std::uint32_t events :
       {std::uint32_t{EPOLLIN | EPOLLRDHUP}, std::uint32_t{EPOLLHUP}, std::uint32_t{EPOLLERR}}) {
    SCOPED_TRACE(events);
    Readiness readiness;
    readiness.on_events(events);
    readiness.after_read(10, 100);
    EXPECT_TRUE(readiness.readable());
  }
}

TEST(Readiness, WhatAJobFoundCountsOnlyIfNoEdgeCameMeanwhile) {
  struct Case {
    const char* name;
    std::uint32_t edge_meanwhile;  // 0: none
    bool found_empty;
    bool found_full;
    bool readable;
    bool writable;
  };
  const Case cases[] = {
      {"nothing found", 0, false, false, true, true},
      {"socket empty and full, no edge", 0, true, true, false, false},
      {"new input after the look", EPOLLIN, true, true, true, false},
      {"room after the full write", EPOLLOUT, true, true, false, true},
      {"both edges", EPOLLIN | EPOLLOUT, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Readiness readiness;
    const Readiness::Lent lent = readiness.lend();
    if (c.edge_meanwhile != 0) readiness.on_events(c.edge_meanwhile);
    readiness.returned(lent, c.found_empty, c.found_full);
    EXPECT_EQ(readiness.readable(), c.readable);
    EXPECT_EQ(readiness.writable(), c.writable);
  }
}

}  // namespace
}  // namespace velmarin::http
