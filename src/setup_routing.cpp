// Where the route table meets the pages and the asset mount: the one place that knows all three.

#include "setup_routing.hpp"

#include "pages/page_handlers.hpp"
#include "static_files/asset_mount.hpp"

namespace velmarin {

http::RouteTable setup_routing() {
  return http::RouteTable(pages::page_routes(), std::make_shared<const static_files::AssetMount>());
}

}  // namespace velmarin
