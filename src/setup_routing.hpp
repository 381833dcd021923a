#pragma once

#include "http/route_table.hpp"
#include "runtime/blocking_pool.hpp"

namespace velmarin {

/// The route table of the program: the five pages, the asset mount on
/// ./assets (its file-system calls on `blocking_pool`) and the fallback.
http::RouteTable setup_routing(runtime::BlockingPool& blocking_pool);

}  // namespace velmarin
