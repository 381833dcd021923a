/*
 * Checks how a request finds its way to a page, to the mount below /assets or to the 404 fallback,
 * and what each of them answers. The fixture builds a RouteTable from the real page routes and a
 * RecordingMount, which keeps the requests it is given. A test either asks lookup for the kind of
 * match, or sends a request through dispatch and then examines the reply and, for the mount, the
 * recorded request. Rendering a request target as text is tested on its own, without the table.
 */
#include "http/route_table.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "../support/recording_mount.hpp"
#include "pages/page_handlers.hpp"
#include "pages/pages.hpp"

namespace velmarin::http {
namespace {

using testing::RecordingMount;

Request make_request(std::string_view method, std::string_view path,
                     std::optional<std::string_view> query = std::nullopt) {
  // The arguments may be views of temporaries, such as std::string(c.path), that are gone once the
  // caller's statement ends, so the request is given what intern returns and not the views
  // themselves. The query is tested for presence and not for content: an empty one is still set,
  // as "/x?" differs from "/x".
  Request request;
  request.method = testing::intern(method);
  request.target.path = testing::intern(path);
  if (query) request.target.query = testing::intern(*query);
  return request;
}

class RouteTableTest : public ::testing::Test {
 protected:
  /// The reply of the entry that takes the request (the recording mount
  /// answers at once: it makes no look-up).
  Reply dispatch(Request request) {
    Answer answer = table_.dispatch(request);
    auto* reply = std::get_if<Reply>(&answer);
    // An ASSERT macro returns without a value, so it cannot be used in a function that returns a
    // Reply. The failure is recorded here, and an empty Reply lets the caller go on without
    // following a null pointer.
    EXPECT_NE(reply, nullptr);
    return reply ? std::move(*reply) : Reply();
  }

  // Must stay declared before table_: members are initialised in declaration order, and the
  // table's initialiser reads this pointer. The fixture is built anew for each test, so no
  // requests carry over.
  std::shared_ptr<RecordingMount> mount_ = std::make_shared<RecordingMount>();
  RouteTable table_{pages::page_routes(), mount_};
};

// Gives a missing field a text of its own, so that one comparison tells it from a field that is
// present but empty.
std::string field(const Reply& reply, std::string_view name) {
  const auto value = find_field(reply.fields, name);
  return value ? std::string(*value) : std::string("<absent>");
}

TEST_F(RouteTableTest, LookupFollowsPrecedenceRules) {
  using Kind = RouteMatch::Kind;
  // The path is matched as sent: "s%6B8" is not decoded to "sk8", and letter case counts. A page's
  // path with one slash added matches nothing, not even the mount, yet with two slashes it goes to
  // the mount. The mount's prefix must end the path or be followed by a slash, so "/assetsx" is
  // not below it.
  const struct {
    std::string_view path;
    Kind kind;
  } cases[] = {
      {"/", Kind::page},
      {"/assets/m_sk8", Kind::page},
      {"/assets/m_en8", Kind::page},
      {"/assets/en8", Kind::page},
      {"/assets/sk8", Kind::page},
      {"/assets/sk8/", Kind::none},
      {"/assets/m_en8/", Kind::none},
      {"/assets", Kind::mount},
      {"/assets/", Kind::mount},
      {"/assets/sk8x", Kind::mount},
      {"/assets/sk8/x", Kind::mount},
      {"/assets/sk8//", Kind::mount},
      {"/assets/m_", Kind::mount},
      {"/assets/sk", Kind::mount},
      {"/assets/s%6B8", Kind::mount},
      {"/assets//x", Kind::mount},
      {"/index.html", Kind::none},
      {"/assetsx", Kind::none},
      {"/Assets/sk8", Kind::none},
      {"/components/App.js", Kind::none},
      {"//", Kind::none},
      {"*", Kind::none},
      {"", Kind::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table_.lookup(c.path).kind, c.kind) << c.path;
  }
}

TEST_F(RouteTableTest, PagesAnswerGetWithTheirDocument) {
  const struct {
    std::string_view path;
    std::string_view document;
  } cases[] = {{"/", pages::ROOT_PAGE},
               {"/assets/m_sk8", pages::M_SK8_PAGE},
               {"/assets/m_en8", pages::M_EN8_PAGE},
               {"/assets/en8", pages::EN8_PAGE},
               {"/assets/sk8", pages::SK8_PAGE}};
  for (const auto& c : cases) {
    Request request = make_request("GET", std::string(c.path));
    // A handler that honoured these two fields could answer 206 or 304; the 200 expected below
    // shows that pages ignore them.
    request.fields.push_back({"Range", "bytes=0-1"});
    request.fields.push_back({"If-None-Match", "*"});
    const Reply reply = dispatch(std::move(request));
    EXPECT_EQ(reply.status, 200) << c.path;
    ASSERT_EQ(reply.fields.size(), 1u);
    EXPECT_EQ(reply.fields[0].name, "content-type");
    EXPECT_EQ(reply.fields[0].value, "text/html; charset=utf-8");
    // The document is referred to, not copied.
    EXPECT_EQ(reply.body.text_view().data(), c.document.data());
  }
  EXPECT_EQ(dispatch(make_request("GET", "/", "lang=en")).body.text_view(), pages::ROOT_PAGE);
}

TEST_F(RouteTableTest, HeadOnAPageGetsWhatGetGets) {
  // The body stays: its length is what the HEAD reply declares, and the
  // reply encoder sends none of it.
  const Reply reply = dispatch(make_request("HEAD", "/assets/sk8"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(field(reply, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.body.length(), pages::SK8_PAGE.size());
}

TEST_F(RouteTableTest, OtherMethodsOnPagesGet405) {
  // Method names are case-sensitive, so "get" is refused like the unknown "BREW".
  for (const std::string method : {"POST", "OPTIONS", "PUT", "DELETE", "get", "BREW"}) {
    const Reply reply = dispatch(make_request(method, "/assets/en8"));
    EXPECT_EQ(reply.status, 405) << method;
    ASSERT_EQ(reply.fields.size(), 1u) << method;
    EXPECT_EQ(reply.fields[0].name, "allow");
    EXPECT_EQ(reply.fields[0].value, "GET,HEAD");
    EXPECT_TRUE(reply.body.is_empty());
  }
  // The page's path also lies below the mount's prefix; a method the page refuses must not fall
  // through to the mount.
  EXPECT_TRUE(mount_->requests().empty());
}

TEST_F(RouteTableTest, FallbackNamesTheTargetAndTakesEveryMethod) {
  const Reply reply = dispatch(make_request("POST", "/nowhere"));
  EXPECT_EQ(reply.status, 404);
  // The fallback has no list of methods, so a POST gets 404 and not 405, and no allow field.
  EXPECT_EQ(field(reply, "allow"), "<absent>");
  EXPECT_EQ(field(reply, "content-type"), "text/plain; charset=utf-8");
  const std::string text = "No route defined in your elf/exe server program: /nowhere";
  EXPECT_EQ(reply.body.text_view(), text);

  // HEAD on the fallback keeps its body here; the reply encoder sends none.
  const Reply head = dispatch(make_request("HEAD", "/nowhere"));
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body.text_view(), text);
}

TEST(AppendTarget, EveryForm) {
  using Form = RequestTarget::Form;
  // An empty query keeps its "?" while an absent one leaves none, and escapes such as "%20" are
  // written as they came.
  const struct {
    RequestTarget target;
    std::string_view rendered;
  } cases[] = {
      {{Form::origin, "", "", "/x", "y=1"}, "/x?y=1"},
      {{Form::origin, "", "", "/x", ""}, "/x?"},
      {{Form::origin, "", "", "/a%20b", std::nullopt}, "/a%20b"},
      {{Form::absolute, "http", "localhost:5500", "/x", std::nullopt}, "http://localhost:5500/x"},
      {{Form::absolute, "http", "localhost:5500", "/", "q"}, "http://localhost:5500/?q"},
      {{Form::authority, "", "example.com:443", "", std::nullopt}, "example.com:443"},
      {{Form::asterisk, "", "", "*", std::nullopt}, "*"},
  };
  for (const auto& c : cases) {
    std::string out = "kept|";
    append_target(out, c.target);
    EXPECT_EQ(out, "kept|" + std::string(c.rendered));
  }
}

TEST_F(RouteTableTest, MountGetsTheRewrittenTargetAndEveryMethod) {
  // The prefix is cut off and leading slashes are reduced to one: "/assets//x" leaves "//x", which
  // becomes "/x". A bare "/assets" leaves nothing and becomes "/". Escapes and the query pass
  // unchanged.
  const struct {
    std::string_view path;
    std::optional<std::string> query;
    std::string_view mount_path;
  } cases[] = {
      {"/assets", std::nullopt, "/"},
      {"/assets/", std::nullopt, "/"},
      {"/assets", "x=1", "/"},
      {"/assets/js/app.js", "v=2", "/js/app.js"},
      {"/assets//x", std::nullopt, "/x"},
      {"/assets/sk8/x", std::nullopt, "/sk8/x"},
      {"/assets/sk8x", std::nullopt, "/sk8x"},
      {"/assets/s%6B8", std::nullopt, "/s%6B8"},
  };
  for (const auto& c : cases) {
    Request request = make_request("DELETE", std::string(c.path), c.query);
    request.fields.push_back({"X-Test", "kept"});
    const Reply reply = dispatch(std::move(request));
    EXPECT_EQ(reply.body.text_view(), RecordingMount::REPLY_TEXT);
    const auto seen = mount_->last();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->method, "DELETE");
    EXPECT_EQ(seen->target.path, c.mount_path) << c.path;
    EXPECT_EQ(seen->target.query, c.query) << c.path;
    // The path from before the rewrite travels with the request, beside the shortened one.
    EXPECT_EQ(seen->path_as_sent, std::string(c.path));
    ASSERT_EQ(seen->fields.size(), 1u);
    EXPECT_EQ(seen->fields[0].value, "kept");
  }
}

TEST_F(RouteTableTest, AbsoluteFormKeepsSchemeAndAuthorityForTheMount) {
  Request request = make_request("GET", "/assets/img", "v=2");
  // make_request fills in just the method, path and query, so the parts of the absolute form are
  // set by hand.
  request.target.form = RequestTarget::Form::absolute;
  request.target.scheme = "http";
  request.target.authority = "localhost:5500";
  dispatch(std::move(request));
  const auto seen = mount_->last();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->target.scheme, "http");
  EXPECT_EQ(seen->target.authority, "localhost:5500");
  EXPECT_EQ(seen->target.path, "/img");
}

TEST_F(RouteTableTest, MountRepliesPassThrough) {
  const Reply reply = dispatch(make_request("GET", "/assets/x.js"));
  EXPECT_EQ(reply.status, 200);
  // This type comes from the mount, so the table must not put one of its own in its place.
  EXPECT_EQ(field(reply, "content-type"), "text/x-mount");
  EXPECT_EQ(reply.body.text_view(), RecordingMount::REPLY_TEXT);
}

}  // namespace
}  // namespace velmarin::http
