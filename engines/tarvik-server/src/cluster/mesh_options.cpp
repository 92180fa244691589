/*
 * Turns command-line options into the settings of a mesh member and picks the name it announces.
 * Only the listen address is checked here; the other options are passed on as given. Reading the
 * host name files is kept apart from the rule that chooses between them, so server_name_from works
 * on plain strings.
 */
#include "cluster/mesh_options.hpp"

#include <fstream>
#include <sstream>

#include "runtime/app_state.hpp"

namespace tarvik::server {
namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  // Text of blanks alone has no first character to keep, and npos must not reach substr, which
  // would throw.
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

}  // namespace

std::expected<mesh::MeshSettings, std::string> mesh_settings_from_args(const std::filesystem::path& data_dir,
                                                                      std::string_view listen,
                                                                      std::optional<std::string> advertise,
                                                                      std::optional<std::string> api_url) {
  auto address = parse_socket_address(listen);
  if (!address) return std::unexpected("--mesh-listen must be address:port");
  mesh::MeshSettings s;
  s.data_dir = data_dir;
  s.name = server_name();
  s.advertise = std::move(advertise);
  s.api_url = std::move(api_url);
  s.listen = *address;
  return s;
}

std::string server_name_from(std::optional<std::string> kernel_file, std::optional<std::string> etc_file) {
  // An empty kernel name does not send us to the second file: that one is only the fallback
  // for a kernel file that cannot be read.
  std::optional<std::string> text = kernel_file ? std::move(kernel_file) : std::move(etc_file);
  std::string name = text ? trimmed(*text) : std::string();
  // A kernel file holding just "\n" ends here as "tarvik", even when /etc/hostname has a name.
  return name.empty() ? std::string("tarvik") : name;
}

std::string server_name() {
  auto kernel = read_text("/proc/sys/kernel/hostname");
  // /etc/hostname is opened only when the kernel file could not be read.
  return server_name_from(kernel, kernel ? std::nullopt : read_text("/etc/hostname"));
}

}  // namespace tarvik::server
