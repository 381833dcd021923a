/*
 * Builds the route table around a new asset mount that uses the blocking pool.
 */
#include "http/route_table.hpp"
#include "static_files/asset_mount.hpp"

namespace velmarin::http {

RouteTable setup_routing(runtime::BlockingPool& blocking_pool) {
  return RouteTable(std::make_shared<const static_files::AssetMount>(blocking_pool));
}

}  // namespace velmarin::http
