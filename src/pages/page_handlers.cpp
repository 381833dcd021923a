/*
 * Wraps each compiled-in page in a 200 HTML reply and pairs the handlers with their paths in one
 * constant table. Handlers differ only in the document they pass to page_reply.
 */
#include "pages/page_handlers.hpp"

#include "http/route_table.hpp"
#include "pages/pages.hpp"

namespace velmarin::pages {

namespace {
http::Reply page_reply(std::string_view document) {
  http::Reply reply;
  reply.status = 200;
  reply.fields.reserve(2);  // with the content-length the route table adds
  reply.fields.push_back({"content-type", http::FieldValue::constant(http::TEXT_HTML_UTF8)});
  // The body refers to the document's bytes, so they must outlive the reply; the page constants
  // have static storage.
  reply.body = http::ReplyBody::constant(document);
  return reply;
}
}  // namespace

http::Reply get_root() { return page_reply(ROOT_PAGE); }
http::Reply get_msk8() { return page_reply(M_SK8_PAGE); }
http::Reply get_men8() { return page_reply(M_EN8_PAGE); }
http::Reply get_en8() { return page_reply(EN8_PAGE); }
http::Reply get_sk8() { return page_reply(SK8_PAGE); }

const http::PageRoutes& page_routes() noexcept {
  // Static, so the returned reference stays valid after the call.
  static constexpr http::PageRoutes routes{{{"/", get_root},
                                            {"/assets/m_sk8", get_msk8},
                                            {"/assets/m_en8", get_men8},
                                            {"/assets/en8", get_en8},
                                            {"/assets/sk8", get_sk8}}};
  return routes;
}

}  // namespace velmarin::pages
