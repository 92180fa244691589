/*
 * Picks an action from the first command word and returns 0 or 2 as the result. The version words
 * print one line, the words in a fixed list are refused with a message on stderr, and whatever is
 * left prints the usage text. Normal output goes to stdout and refusals go through die(), so a
 * script can tell the two apart by stream as well as by status. Options after the command word are
 * not read here.
 */
#include "tarvik-server/cli.hpp"

#include <cstdio>
#include <string>

namespace tarvik::server {
namespace {

// A raw string: line breaks and column spacing reach the terminal exactly as typed here. A closing
// parenthesis directly followed by a double quote would end the literal early, so the text must
// not contain that pair.
constexpr std::string_view usage_text = R"(Tarvik server

Usage:
  tarvik init    --data <dir> [--encrypt --key-file <file>] [--public-url <url>]
  tarvik serve   --data <dir> [--key-file <file>] [--listen <addr:port>] [--public-url <url>]
                 [--tls-cert <pem> --tls-key <pem>] [--slow-ms <n>]
                 [--backup-dir <dir> [--backup-every <hours>] [--backup-keep <n>]]
                 [--no-console]
                 [--pg-listen <addr:port> [--pg-public <host:port>]]          Postgres protocol
                 [--cache-listen <addr:port> [--cache-public <host:port>]]    Redis protocol (Skelmet)
                 [--kafka-listen <addr:port> [--kafka-public <host:port>]]    Kafka protocol (Orrindel)
                 [--mesh-listen <addr:port>] [--mesh-public <host:port>]       cluster (Gantrel; default 0.0.0.0:7960)
                 [--protocol-tls-cert <pem> --protocol-tls-key <pem>]           TLS for those three only
                 [--cache-mb <n>] [--object-max-mb <n>] [--object-versions <n>]
                 [--replication-secret-file <file>]                             serve replicas (primary)
                 [--synchronous-replicas <n> [--synchronous-timeout <seconds>]] wait for n replicas
                 [--replica-of <primary URL> --replication-secret-file <file>    follow a primary (replica)
                  [--primary-ca <pem>] [--failover-after <seconds>]]
  tarvik setup-link    --data <dir> [--public-url <url>]
  tarvik recovery-link --data <dir> --email <account email> [--public-url <url>]
  tarvik backup  --data <dir> --database <name> --out <file> [--key-file <file>]      (server stopped)
  tarvik restore --data <dir> --database <name> --backup <file> [--key-file <file>]   (server stopped)
  tarvik rotate-key --data <dir> --key-file <file> --new-key-file <file>               (server stopped)
  tarvik migrate --from <source URL> --to <database URL>   (see tarvik migrate help)
  tarvik replication --data <dir>    this server's role, positions and replicas
  tarvik promote     --data <dir>    a replica stops following and takes writes
  tarvik join '<invitation>' [--data <dir>] [--mesh-public <host:port>]   join the cluster that invited it
  tarvik version

Environment: TARVIK_DATA, TARVIK_KEY_FILE, TARVIK_LISTEN, TARVIK_PUBLIC_URL,
TARVIK_TLS_CERT, TARVIK_TLS_KEY, TARVIK_SLOW_MS, TARVIK_BACKUP_DIR,
TARVIK_BACKUP_EVERY_HOURS, TARVIK_BACKUP_KEEP. With no --data and no
TARVIK_DATA, the installed server's /etc/tarvik/tarvik.env supplies them.

A server keeps its databases in the --data directory: system.tarvik (the
one console account, server admin keys, the list of databases) and one
file per database under databases/. init prints the server admin key once
and the setup link that creates the console account; setup-link prints a
new one (the server may be running), recovery-link a link that sets a new
password. --public-url is the address the console is opened at. With
--encrypt, row values and audit entries are encrypted with AES-256-GCM;
--key-file is created if missing (keep it apart from the data and its
backups). Without --tls-cert, serve listens on plain HTTP; use that only on
loopback or behind a TLS proxy. Scheduled backups are integrity-checked
before they count; the newest --backup-keep (default 7) are kept.)";

// Returns the status instead of exiting, so a caller writes `return die(...)` and its own locals
// are still destroyed. The precision argument is needed because a string_view need not end in a
// null byte.
int die(std::string_view message) {
  std::fprintf(stderr, "tarvik: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

}  // namespace

int cli_dispatch(std::span<const std::string_view> args) {
  // The word is the second element; the first is not looked at. With no second element it becomes
  // "help", which matches no case below and so ends at the usage text.
  const std::string_view word = args.size() > 1 ? args[1] : std::string_view("help");
  if (word == "version" || word == "-V" || word == "--version") {
    std::printf("tarvik %.*s\n", static_cast<int>(version_text.size()), version_text.data());
    return 0;
  }
  static constexpr std::string_view not_built[] = {
      "init", "serve", "backup", "restore", "rotate-key", "replication", "promote",
      "setup-link", "recovery-link", "join", "migrate"};
  // Whole words are compared, with case. `tarvik serve --data x` prints "tarvik: serve is not
  // available in this build yet" and returns 2, whatever follows the word. A command that gets a
  // real implementation has to leave the list or be handled before this loop.
  for (std::string_view w : not_built) {
    if (word == w) return die(std::string(word) + " is not available in this build yet");
  }
  // Written by length and not as a format string, so a percent sign added to the text would print
  // as itself. The literal has no final newline, hence the extra character.
  std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace tarvik::server
