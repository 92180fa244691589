#pragma once

// The bucket and object endpoints of the JSON API, the public reads under "/o" and the S3 front
// under "/s3".

#include <memory>

#include "runtime/app_state.hpp"
#include "http/http.hpp"

namespace tarvik::server {

Handler list_buckets_handler(std::shared_ptr<AppState> state);
Handler create_bucket_handler(std::shared_ptr<AppState> state);
Handler update_bucket_handler(std::shared_ptr<AppState> state);
Handler delete_bucket_handler(std::shared_ptr<AppState> state);
Handler list_objects_handler(std::shared_ptr<AppState> state);
Handler get_object_handler(std::shared_ptr<AppState> state);
Handler put_object_handler(std::shared_ptr<AppState> state);
Handler delete_object_handler(std::shared_ptr<AppState> state);
Handler public_object_handler(std::shared_ptr<AppState> state);
Handler s3_route_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
