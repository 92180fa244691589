/*
 * Builds the text a start prints as one string, with no I/O of its own. Addresses come from two
 * places: the HTTP ones from the facts passed in, the other protocols' from the listen, bound and
 * unbound fields of the shared state, so those must be settled before the call.
 */
#include "serve/startup_notice.hpp"

#include "runtime/app_state.hpp"

namespace tarvik::server {
namespace {

void add_row(std::string& out, std::string_view what, const std::string& where) {
  out += "  ";
  out += what;
  // Pads the label to 24 columns: "S3 objects" has 10 characters and gets 14 spaces. A label of 24
  // or more gets one space, since the unsigned subtraction would otherwise wrap at 25.
  out.append(what.size() < 24 ? 24 - what.size() : 1, ' ');
  out += where;
  out += '\n';
}

// The bound address shows the port a listen port of 0 chose; a listener that could not bind
// is not claimed as serving.
void add_listener_row(std::string& out, std::string_view label, const boost::asio::ip::tcp::endpoint& listen,
                      const std::optional<boost::asio::ip::tcp::endpoint>& bound,
                      const std::optional<std::string>& unbound) {
  if (bound) add_row(out, label, socket_address_text(*bound));
  else add_row(out, label, "not listening: " + socket_address_text(listen) + ": " + unbound.value_or("not started"));
}

}  // namespace

std::string startup_notice(const AppState& state, const StartupFacts& facts) {
  std::string out = "\nTarvik is serving " + state.data_dir.string() + ":\n";
  add_row(out, facts.console ? "HTTP API and console" : "HTTP API", facts.http_base);
  add_row(out, "S3 objects", facts.http_base + "/s3");
  if (state.pg_listen) add_listener_row(out, "PostgreSQL protocol", *state.pg_listen, state.pg_bound, state.pg_unbound);
  // A replica gets no Redis or Kafka row, even with a listen address set; the PostgreSQL row above
  // does not depend on the role.
  if (state.cache_listen && !facts.replica)
    add_listener_row(out, "Redis protocol", *state.cache_listen, state.cache_bound, state.cache_unbound);
  if (state.kafka_listen && !facts.replica)
    add_listener_row(out, "Kafka protocol", *state.kafka_listen, state.kafka_bound, state.kafka_unbound);
  if (facts.console) {
    if (facts.setup_url)
      out += "Create the console account (works once) at:\n  " + *facts.setup_url + "\n";
    else
      out += "Sign in to the console at " + facts.http_base + "/\n";
  }
  out += "The server admin key was printed once by `tarvik init`; the console's account can make more.\n";
  // Double quotes let the shell expand $ADMIN_KEY when the line is pasted.
  out += "Try: curl -H \"Authorization: Bearer $ADMIN_KEY\" " + facts.http_base + "/v1/databases\n\n";
  return out;
}

}  // namespace tarvik::server
