#pragma once

#include "http/reply.hpp"
#include "http/route_table.hpp"

namespace velmarin::pages {

/// Page handlers: 200, "content-type: text/html; charset=utf-8" and the
/// document itself, referred to rather than copied. They read nothing of the
/// request.
http::Reply get_root();
http::Reply get_msk8();
http::Reply get_men8();
http::Reply get_en8();
http::Reply get_sk8();

/// The five page entries of the program's route table, each path with its handler.
const http::PageRoutes& page_routes() noexcept;

}  // namespace velmarin::pages
