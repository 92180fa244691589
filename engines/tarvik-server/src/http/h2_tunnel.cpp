/*
 * Lets Beast, through argument-dependent lookup, finish a tunnel's stream gracefully or reset it.
 */
#include "http/h2_tunnel.hpp"

namespace tarvik::server {

void teardown(boost::beast::role_type, H2Tunnel& tunnel, boost::system::error_code& ec) {
  tunnel.finish();
  ec = {};
}

void beast_close_socket(H2Tunnel& tunnel) { tunnel.reset(); }

}  // namespace tarvik::server
