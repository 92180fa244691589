#include "serve/startup_notice.hpp"

#include "runtime/app_state.hpp"

namespace tarvik::server {
namespace {

void add_row(std::string& out, std::string_view what, const std::string& where) {
  out += "  ";
  out += what;
  out.append(what.size() < 24 ? 24 - what.size() : 1, ' ');
  out += where;
  out += '\n';
}

}  // namespace

std::string startup_notice(const AppState& state, const StartupFacts& facts) {
  std::string out = "\nTarvik is serving " + state.data_dir.string() + ":\n";
  add_row(out, facts.console ? "HTTP API and console" : "HTTP API", facts.http_base);
  add_row(out, "S3 objects", facts.http_base + "/s3");
  if (state.pg_listen) add_row(out, "PostgreSQL protocol", socket_address_text(*state.pg_listen));
  if (state.cache_listen && !facts.replica) add_row(out, "Redis protocol", socket_address_text(*state.cache_listen));
  if (state.kafka_listen && !facts.replica) {
    // The bound address shows the port a listen port of 0 chose; a listener that could not bind
    // is not claimed as serving.
    if (state.kafka_bound)
      add_row(out, "Kafka protocol", socket_address_text(*state.kafka_bound));
    else
      add_row(out, "Kafka protocol", "not listening: " + socket_address_text(*state.kafka_listen) + ": " +
                                         state.kafka_unbound.value_or("not started"));
  }
  if (facts.console) {
    if (facts.setup_url)
      out += "Create the console account (works once) at:\n  " + *facts.setup_url + "\n";
    else
      out += "Sign in to the console at " + facts.http_base + "/\n";
  }
  out += "The server admin key was printed once by `tarvik init`; the console's account can make more.\n";
  out += "Try: curl -H \"Authorization: Bearer $ADMIN_KEY\" " + facts.http_base + "/v1/databases\n\n";
  return out;
}

}  // namespace tarvik::server
