/*
 * Turns the command line into one call: the first argument picks the command, the others become a
 * ServeConfig, and what the called function returns is the exit status. `migrate` and `join`
 * branch off first, since one reads its own arguments and the other takes an invitation ahead of
 * its options. For the remaining words the options are parsed before the word is matched, so a bad
 * option is reported whatever the word. One-shot commands pass their status through
 * output_written; serve and migrate return theirs directly.
 */
#include "tarvik-server/cli.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cluster/join_command.hpp"
#include "serve/console_link_socket.hpp"
#include "migrate/migrate_command.hpp"
#include "runtime/data_dir.hpp"
#include "serve/data_dir_commands.hpp"
#include "serve/serve.hpp"
#include "runtime/log.hpp"
#include "tarvik-server/version.hpp"

namespace tarvik::server {
namespace {

// The text ends without a newline, so each place that prints it adds one. A closing parenthesis
// directly followed by a double quote would end the literal early.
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
                 [--statement-memory-mb <n>]                                    default: 1/16 of the memory
                 [--replication-secret-file <file>]                             serve replicas (primary)
                 [--synchronous-replicas <n> [--synchronous-timeout <seconds>]] wait for n replicas
                 [--replica-of <primary URL> --replication-secret-file <file>    follow a primary (replica)
                  [--primary-ca <pem>] [--failover-after <seconds>]]
  tarvik setup-link    --data <dir> [--public-url <url>]
  tarvik recovery-link --data <dir> --email <account email> [--public-url <url>]
  tarvik backup  --data <dir> --database <name> --out <file> [--key-file <file>]      (server stopped)
  tarvik restore --data <dir> --database <name> --backup <file> [--key-file <file>]   (server stopped)
                 [--backup-key-file <file>]          the key a backup from before rotate-key was taken under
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

}  // namespace

namespace {

// What a command prints may be all the operator ever gets of it (init shows the admin key
// once): output that could not be written makes the command fail, not succeed.
int output_written(int status) {
  // A failed command keeps its own status; only a success can be turned into a failure here.
  if (status != 0) return status;
  // Cleared so that an old error is not given as the reason: when fflush succeeds but the stream
  // remembers an earlier failure, errno stays 0 and the message goes out without a cause.
  errno = 0;
  // Both tests are needed: fflush reports only on what is still buffered, while ferror remembers a
  // write that failed earlier, when a full buffer was emptied midway.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  // Copied at once, because building the message may change errno.
  const int e = errno;
  return die(e != 0 ? "cannot write to standard output: " + std::string(std::strerror(e))
                    : std::string("cannot write to standard output"));
}

// An empty --data (a shell variable that was never set, say) names no directory: taken as a
// path it would be the working directory, and init would make a server there.
void forget_empty_data(ServeConfig& config) {
  // From here on an empty value counts as not given, so the later tests of `config.data` refuse it
  // with "--data is required".
  if (config.data && config.data->empty()) config.data.reset();
}

// Expects one of the words in data_dir_words. A word without a branch of its own falls through to
// the end and is sent to the running server, so a new command that works on the files needs both a
// list entry and a branch here.
int data_dir_command(std::string_view word, const ServeConfig& config) {
  if (word == "init") {
    if (!config.data) return die("--data is required");
    if (config.encrypt && !config.key_file) return die("--encrypt needs --key-file <file>");
    return init_command(config);
  }
  if (word == "setup-link" || word == "recovery-link")
    return console_link_command(config, word == "setup-link" ? LinkPurpose::setup : LinkPurpose::recover);
  if (word == "backup") return backup_command(config);
  if (word == "restore") return restore_command(config);
  if (word == "rotate-key") return rotate_key_command(config);
  // replication, promote: the running server answers over its owner-only socket.
  if (!config.data) return die("--data is required");
  // The command word is itself the request line, so it must be spelt exactly as answer_request
  // compares it.
  auto answer = ask_running_server(*config.data, std::string(word));
  // With from_server set, the message is the server's own refusal, such as "this server is not a
  // replica", and is shown as it came.
  if (!answer) return die(answer.error().from_server ? answer.error().message : "the server is not running (start it first)");
  std::printf("%s\n", answer->c_str());
  return 0;
}

}  // namespace

int cli_dispatch(std::span<const std::string_view> args) {
  return cli_dispatch(args, ConfigSources::process());
}

// Expects the program's name in args[0], the command in args[1] and its arguments from args[2] on.
int cli_dispatch(std::span<const std::string_view> args, const ConfigSources& sources) {
  // Both calls come before the options are parsed and before a command runs, so what they set for
  // the process holds for everything after them.
  hold_standard_descriptors();
  keep_new_files_private();
  // With no word at all, "help" stands in; no branch matches it, so it ends at the usage text
  // below.
  const std::string_view word = args.size() > 1 ? args[1] : std::string_view("help");
  // `tarvik serve --help` and the like show the options rather than refusing one.
  if (word != "migrate")
    for (std::size_t i = 2; i < args.size(); ++i)
      if (args[i] == "--help" || args[i] == "-h") {
        // An argument counts even where it stands as another option's value: `tarvik backup --out
        // -h` prints the usage and makes no backup.
        std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
      }
  // The arguments go on unparsed, as migrate has options and a help of its own. The word came from
  // args[1], so there are at least two elements and subspan(2) is at worst empty.
  if (word == "migrate") {
    auto done = migrate_command(args.subspan(2));
    return done ? 0 : die(done.error());
  }
  if (word == "join") {
    // The invitation must come first: in `tarvik join --data d` the third element is "--data",
    // which is refused here rather than taken for an invitation.
    if (args.size() < 3 || (args[2].size() >= 2 && args[2].starts_with("--")))
      return die("usage: tarvik join '<invitation from the Wardhall>'");
    auto config = serve_options_parse(args.subspan(3), sources);
    if (!config) return die(config.error());
    forget_empty_data(*config);
    // Has to follow forget_empty_data, since an empty `--data` still holds a value until then.
    if (!config->data) return die("--data is required");
    return output_written(join_command(std::string(args[2]), *config));
  }
  // `tarvik` alone gives a span of one element, on which subspan(2) would be undefined; an empty
  // span is parsed instead.
  auto config = serve_options_parse(args.size() > 2 ? args.subspan(2) : std::span<const std::string_view>(),
                                    sources);
  if (!config) return die(config.error());
  forget_empty_data(*config);

  // The server's status is passed on without the check of standard output that the one-shot
  // commands get.
  if (word == "serve") return run_serve(*config);
  static constexpr std::string_view data_dir_words[] = {"init",        "backup",        "restore",
                                                        "rotate-key",  "replication",   "promote",
                                                        "setup-link",  "recovery-link"};
  for (std::string_view w : data_dir_words)
    if (word == w) return output_written(data_dir_command(word, *config));
  if (word == "version" || word == "-V" || word == "--version") {
    // A string_view need not end in a null byte, so the length is given, as the int that printf's
    // precision takes.
    std::printf("tarvik %.*s\n", static_cast<int>(version_text.size()), version_text.data());
    return output_written(0);
  }
  // Reached without a word, with "help" and with a word that nothing above matched.
  std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
  std::fputc('\n', stdout);
  return output_written(0);
}

}  // namespace tarvik::server
