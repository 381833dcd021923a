#pragma once

#include "http/route_table.hpp"

namespace velmarin {

/// The route table of the program: the five pages, the asset mount on
/// ./assets and the fallback.
http::RouteTable setup_routing();

}  // namespace velmarin
