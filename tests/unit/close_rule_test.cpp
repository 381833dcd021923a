#include "http/close_rule.hpp"

#include <gtest/gtest.h>

namespace velmarin::http {
namespace {

TEST(CloseRule, KeepAliveOnlyWhenNothingAsksToCloseAndADrainUnlessNoInputCanFollow) {
  constexpr bool yes = true;
  constexpr bool no = false;
  const struct {
    const char* what;
    CloseFacts facts;
    AfterReply expected;
  } cases[] = {
      // asked, cannot, consumed, ended, may follow
      {"a plain request", {no, no, yes, no, yes}, AfterReply::keep_alive},
      {"a plain request, nothing after it", {no, no, yes, no, no}, AfterReply::keep_alive},
      {"asked to close, more may come", {yes, no, yes, no, yes}, AfterReply::drain_then_close},
      {"asked to close, nothing after it", {yes, no, yes, no, no}, AfterReply::close},
      {"a body left unread", {no, no, no, no, yes}, AfterReply::drain_then_close},
      {"asked to close with its body unread", {yes, no, no, no, yes}, AfterReply::drain_then_close},
      {"ambiguous framing: the client did not ask",
       {no, yes, yes, no, no},
       AfterReply::drain_then_close},
      {"a refused head", {no, yes, yes, no, yes}, AfterReply::drain_then_close},
      {"the client has ended", {no, no, yes, yes, yes}, AfterReply::close},
      {"a refused head, the client ended", {no, yes, yes, yes, yes}, AfterReply::close},
      {"asked to close, then ended", {yes, no, no, yes, yes}, AfterReply::close},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after_reply(c.facts), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velmarin::http
