#pragma once

// The credential a WebSocket was upgraded with, kept for as long as the socket lasts, so that
// the socket looks at it again (under LoginRecheck's rule) before it sends more: once its key is
// revoked, or its token expires, the socket ends instead.

#include <string>

#include "access/access.hpp"
#include "access/login_recheck.hpp"
#include "http/http.hpp"

namespace tarvik::server {

struct UpgradeLogin {
  http::fields headers;  // those the credential is read from
  PathParams params;
  std::string database;  // the one the credential gave at the upgrade
  LoginRecheck recheck;
};

}  // namespace tarvik::server
