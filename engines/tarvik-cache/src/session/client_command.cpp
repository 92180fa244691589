// CLIENT ID | HELP | INFO | LIST [TYPE t] [ID id ...] | KILL addr | KILL opt val ... |
// GETNAME | SETNAME name | SETINFO LIB-NAME|LIB-VER v | REPLY ON|OFF|SKIP | NO-EVICT | NO-TOUCH |
// UNBLOCK id. A caller without admin rights sees only its own record and cannot kill.
// KILL TYPE applies the type as LIST does, so a kill aimed at one kind of client never takes
// the others with it.

#include <charconv>

#include "args.hpp"
#include "tarvik-cache/session.hpp"

namespace tarvik::cache {

namespace {

// Answers the CLIENT subcommands for one connection. client_command picks the branch by the
// upper-cased second argument, checks the other arguments, and leaves reads and changes of the
// client registry to store_. LIST and KILL describe their targets in a ClientFilter, whose
// conditions must all hold for a client to be chosen. The session's own client_id_ and identity_
// decide what the caller may see or kill, and REPLY changes only the session's reply_mode_.
std::optional<std::uint64_t> client_id_arg(std::string_view s) {
  if (!valid_utf8(s)) return std::nullopt;
  // One plus sign is allowed: "+7" reads as 7, while "+" and "++7" are refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With only digits left, this catches numbers too large for 64 bits, such as
  // 18446744073709551616. Zero passes; KILL ID refuses it on its own.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Allows the bytes 33 to 126, so neither a space nor a byte of a non-ASCII character gets through.
// Names are written into the space-separated lines of LIST and INFO, where a space would look like
// the start of a new field. The empty string passes.
bool printable_name(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return false;
  return true;
}

// Expects lower case. "master", "replica" and "slave" are valid to ask for, but the store's filter
// matches no client for them, so LIST comes back empty.
bool known_client_type(const std::string& t) {
  return t == "normal" || t == "master" || t == "replica" || t == "slave" || t == "pubsub";
}

}  // namespace

// Returns nullopt once the name is handed to the store, or the error reply to send, in which case
// the old name stays.
std::optional<RespReply> Session::set_name(const Bytes& name) {
  if (!printable_name(name))
    return RespReply::error("ERR Client names cannot contain spaces, newlines or special characters.");
  store_.set_client_name(client_id_, name);
  return std::nullopt;
}

RespReply Session::client_command(const Argv& request) {
  // A bare CLIENT gives an empty subcommand, which matches no branch and ends in the unknown
  // subcommand error.
  const std::string sub = request.size() > 1 ? upper_arg(lossy_utf8(request[1])) : std::string();
  if (sub == "ID") return RespReply::integer_of(static_cast<std::int64_t>(client_id_));
  if (sub == "HELP")
    return help_reply({"CLIENT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "GETNAME", "ID", "INFO",
                       "KILL <ip:port> | KILL <option> <value> [<option> <value> ...]",
                       "LIST [TYPE normal|master|replica|pubsub] [ID <id> ...]", "NO-EVICT ON|OFF",
                       "NO-TOUCH ON|OFF", "PAUSE / UNPAUSE: not supported", "REPLY ON|OFF|SKIP",
                       "SETINFO LIB-NAME|LIB-VER <value>", "SETNAME <name>", "UNBLOCK <id> [TIMEOUT|ERROR]"});
  if (sub == "INFO") return store_.client_info(client_id_);
  if (sub == "LIST") {
    CacheStore::ClientFilter f;
    // Set before the options are read and touched by none of them, so a caller without admin
    // rights who lists another client's ID gets an empty list.
    if (!identity_.admin) f.only = client_id_;
    for (std::size_t i = 2; i < request.size();) {
      std::string option = upper_arg(lossy_utf8(request[i]));
      if (option == "TYPE") {
        std::string type = i + 1 < request.size() ? lower_ascii(lossy_utf8(request[i + 1])) : std::string();
        if (i + 1 >= request.size() || !known_client_type(type))
          return RespReply::error("ERR Unknown client type '" + type + "'");
        f.type = type;
        i += 2;
      } else if (option == "ID") {
        // ID takes all remaining arguments, so it has to come last: in LIST ID 3 TYPE normal, the
        // word TYPE is read as an ID and refused.
        for (std::size_t k = i + 1; k < request.size(); ++k) {
          auto id = client_id_arg(request[k]);
          if (!id) return RespReply::error("ERR Invalid client ID");
          f.ids.push_back(*id);
        }
        i = request.size();
      } else {
        return syntax_error_reply();
      }
    }
    return RespReply::verbatim("txt", store_.client_list(f));
  }
  if (sub == "KILL") {
    if (!identity_.admin)
      return RespReply::error("NOPERM this user has no permissions to run the 'client|kill' command");
    CacheStore::ClientFilter f;
    // The old form with a bare address. It sets no skip, so it can end the caller's own
    // connection, and it answers OK or an error instead of a count.
    if (request.size() == 3) {
      f.address = lossy_utf8(request[2]);
      return store_.kill_clients(f) > 0 ? RespReply::ok() : RespReply::error("ERR No such client");
    }
    // The option form spares the caller unless SKIPME lifts this. Repeated ID options add up,
    // while for the other options the last one given wins.
    f.skip = client_id_;
    for (std::size_t i = 2; i < request.size(); i += 2) {
      std::string option = upper_arg(lossy_utf8(request[i]));
      if (i + 1 >= request.size()) return syntax_error_reply();
      std::string value = lossy_utf8(request[i + 1]);
      if (option == "ID") {
        auto id = client_id_arg(value);
        if (!id || *id == 0) return RespReply::error("ERR client-id should be greater than 0");
        f.ids.push_back(*id);
      } else if (option == "ADDR" || option == "LADDR") {
        f.address = value;
      } else if (option == "USER") {
        f.user = value;
      } else if (option == "SKIPME") {
        if (eq_ignore_case(value, "yes"))
          f.skip = client_id_;
        else
          f.skip.reset();
      } else if (option == "MAXAGE") {
        // Selects by time since connecting: MAXAGE 60 picks clients connected for 60 seconds or
        // longer.
        auto age = client_id_arg(value);
        if (age)
          f.min_age_secs = *age;
        else
          f.min_age_secs.reset();
      } else if (option == "TYPE") {
        // Not checked against known_client_type: an unknown type matches no client, so the answer
        // is 0 and not an error.
        f.type = lower_ascii(value);
      } else {
        return syntax_error_reply();
      }
    }
    return RespReply::integer_of(static_cast<std::int64_t>(store_.kill_clients(f)));
  }
  if (sub == "GETNAME") {
    std::string n = store_.client_name(client_id_);
    // An empty name counts as no name, so SETNAME with an empty string makes GETNAME answer null
    // again.
    return n.empty() ? RespReply::null_bulk() : RespReply::bulk(std::move(n));
  }
  if (sub == "SETNAME") {
    if (request.size() < 3) return RespReply::error("ERR wrong number of arguments for 'client|setname' command");
    if (auto refused = set_name(request[2])) return *refused;
    return RespReply::ok();
  }
  if (sub == "SETINFO") {
    if (request.size() < 4) return RespReply::error("ERR wrong number of arguments for 'client|setinfo' command");
    // The value is checked before the option name, so a bad value is reported even when the option
    // is unknown too.
    if (!printable_name(request[3]))
      return RespReply::error("ERR " + lossy_utf8(request[2]) + " cannot contain spaces, newlines or special characters.");
    std::string option = upper_arg(lossy_utf8(request[2]));
    if (option != "LIB-NAME" && option != "LIB-VER") return RespReply::error("ERR Unrecognized option 'CLIENT SETINFO'");
    // The flag chooses the field: true stores the library version, false its name.
    store_.set_client_lib(client_id_, option == "LIB-VER", request[3]);
    return RespReply::ok();
  }
  if (sub == "REPLY") {
    // The mode is only recorded here, and OK is returned for all three; a missing mode is a syntax
    // error.
    std::string mode = request.size() > 2 ? upper_arg(request[2]) : std::string();
    if (mode == "ON")
      reply_mode_ = ReplyMode::On;
    else if (mode == "OFF")
      reply_mode_ = ReplyMode::Off;
    else if (mode == "SKIP")
      reply_mode_ = ReplyMode::Skip;
    else
      return syntax_error_reply();
    return RespReply::ok();
  }
  if (sub == "NO-EVICT" || sub == "NO-TOUCH") {
    // The argument must be on or off, but neither value changes any state.
    if (request.size() < 3 || (!eq_ignore_case(request[2], "on") && !eq_ignore_case(request[2], "off")))
      return syntax_error_reply();
    return RespReply::ok();
  }
  if (sub == "UNBLOCK") {
    if (request.size() < 3 || request.size() > 4) return syntax_error_reply();
    auto id = client_id_arg(request[2]);
    if (!id) return not_integer_reply();
    // Without a reason the blocked client is woken as if its wait had timed out.
    bool with_error = false;
    if (request.size() == 4) {
      const std::string how = upper_arg(lossy_utf8(request[3]));
      if (how != "TIMEOUT" && how != "ERROR")
        return RespReply::error("ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR");
      with_error = how == "ERROR";
    }
    // Answers 0 alike for an unknown client, one that is not blocked, and, for a caller without
    // admin rights, one in another namespace, so the caller cannot tell these apart.
    return RespReply::integer_of(store_.unblock_client(*id, with_error, context(false).name_space(), identity_.admin) ? 1 : 0);
  }
  if (sub == "PAUSE" || sub == "UNPAUSE" || sub == "CACHING" || sub == "TRACKING" || sub == "TRACKINGINFO" ||
      sub == "GETREDIR")
    return RespReply::error("ERR CLIENT " + sub + " is not supported here");
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try CLIENT HELP.");
}

}  // namespace tarvik::cache
