/*
 * Checks two decisions about a connection: after_reply says whether it is kept once a reply is
 * made, and may_close says whether its socket may be closed yet. Each test runs a table of facts
 * through one of them, and a failure prints the row's `what`.
 */
#include "http/close_rule.hpp"

#include <gtest/gtest.h>

namespace velmarin::http {
namespace {

constexpr bool yes = true;
constexpr bool no = false;

TEST(CloseRule, KeepAliveOnlyWhenNothingAsksToClose) {
  // The facts are filled by position in the order of the column comment; members not given keep
  // their defaults.
  const struct {
    const char* what;
    CloseFacts facts;
    AfterReply expected;
  } cases[] = {
      // asked, cannot, consumed, ended, may follow
      {"a plain request", {no, no, yes, no, yes}, AfterReply::keep_alive},
      {"a plain request, nothing after it", {no, no, yes, no, no}, AfterReply::keep_alive},
      {"asked to close", {yes, no, yes, no, yes}, AfterReply::close},
      {"a body left unread", {no, no, no, no, yes}, AfterReply::close},
      {"ambiguous framing: the client did not ask", {no, yes, yes, no, no}, AfterReply::close},
      {"a refused head", {no, yes, yes, no, yes}, AfterReply::close},
      {"the client has ended", {no, no, yes, yes, yes}, AfterReply::close},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after_reply(c.facts), c.expected) << c.what;
  }
}

TEST(CloseRule, ASocketClosesOnlyWhenNoResetCanDestroyTheReply) {
  // Closing a TCP socket with unread input can send a reset that costs the client the reply. So
  // unless the client has ended, the reply must be acknowledged and, where input may follow,
  // reading away must have gone on for a while.
  const struct {
    const char* what;
    bool client_ended;
    bool input_may_follow;
    bool sent_unacknowledged;
    bool drained_a_while;
    bool may_close;
  } cases[] = {
      // ended, may follow, unacknowledged, drained a while
      {"the client has ended: nothing more can come", yes, yes, yes, no, yes},
      {"asked to close, nothing after it, all acknowledged", no, no, no, no, yes},
      {"asked to close, nothing after it yet, the reply still on its way", no, no, yes, no, no},
      {"input may follow, all acknowledged: read away for a while first", no, yes, no, no, no},
      {"input may follow, all acknowledged, read away a while", no, yes, no, yes, yes},
      {"read away a while, the reply still on its way (a slow reader)", no, yes, yes, yes, no},
  };
  for (const auto& c : cases) {
    CloseFacts facts;
    // Held constant, so that the rows differ in the other four facts alone.
    facts.asked_to_close = true;
    facts.client_ended = c.client_ended;
    facts.unread_input_may_follow = c.input_may_follow;
    facts.sent_unacknowledged = c.sent_unacknowledged;
    facts.drained_a_while = c.drained_a_while;
    EXPECT_EQ(may_close(facts), c.may_close) << c.what;
  }
}

}  // namespace
}  // namespace velmarin::http
