#pragma once

// The member's settings as `serve` and `join` build them from their options, and the name a
// member announces to the cluster.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-mesh/node/node.hpp"

namespace tarvik::server {

// The listen text must be a numeric socket address: a member's listener binds it as given.
std::expected<mesh::MeshSettings, std::string> mesh_settings_from_args(const std::filesystem::path& data_dir,
                                                                      std::string_view listen,
                                                                      std::optional<std::string> advertise,
                                                                      std::optional<std::string> api_url);

// The kernel's host name, else /etc/hostname, trimmed; "tarvik" when neither gives a name.
std::string server_name();
// The same rule over the two files' contents (none: the file could not be read).
std::string server_name_from(std::optional<std::string> kernel_file, std::optional<std::string> etc_file);

}  // namespace tarvik::server
