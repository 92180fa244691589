/*
 * Holds a constant table of Redis-style commands and answers questions about its rows: which row a
 * name belongs to, where the keys stand in a request, and which flag names, ACL categories and
 * subcommands go with a command. Lookups go through a hash index that is built from the table on
 * first use and hands out pointers into it. From a row, key_positions turns the key spec, either a
 * plain range or a finder function, into argument indexes, with the command name as argument 0.
 * Finder functions may name a position past the end of a short request; key_positions drops those,
 * so a direct caller has to check them itself.
 */
#include "tarvik-cache/command_table.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace tarvik::cache {

namespace {

// Compares an argument with a keyword without regard to ASCII case. Only the argument is folded,
// so the keyword has to be passed in capitals: "streams" and "Streams" both match "STREAMS", but
// nothing could match a keyword written "streams".
bool word_is(const Bytes& arg, std::string_view word) {
  // Unequal lengths end the comparison here, which also keeps word[i] in bounds in the loop below.
  if (arg.size() != word.size()) return false;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    char a = arg[i];
    // Only a to z are shifted, by the 32 that separates the two cases in ASCII ('s' 115 becomes
    // 'S' 83). Digits, punctuation and bytes outside ASCII are compared as they are.
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (a != word[i]) return false;
  }
  return true;
}

// Each row gives the key spec, name, summary, first version, argument count, flag mask and group.
// The count follows the Redis convention and includes the name: 2 for get means exactly two, -2
// for del means two or more. A range is first, last and step, and a negative last counts back from
// the end: blpop ends at -2 to leave out its timeout, and mset steps by 2 to pass over the values.
// Names must be lower-case, because lookups fold only the requested name. Rows need static
// lifetime, since the index and its callers keep pointers to them.
const CommandSpec kTable[] = {
    {KeySpec::range(1, 2, 1), "copy", "Copies the value of a key to a new key.", "6.2.0", -3, 0x81, CommandGroup::Keyspace},
    {KeySpec::range(1, -1, 1), "del", "Deletes one or more keys.", "1.0.0", -2, 0x101, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "dump", "Returns a serialized representation of the value stored at a key.", "2.6.0", 2, 0x2, CommandGroup::Keyspace},
    {KeySpec::range(1, -1, 1), "exists", "Determines whether one or more keys exist.", "1.0.0", -2, 0xa, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "expire", "Sets the expiration time of a key in seconds.", "1.0.0", -3, 0x109, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "expireat", "Sets the expiration time of a key to a Unix timestamp.", "1.2.0", -3, 0x109, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "expiretime", "Returns the expiration time of a key as a Unix timestamp.", "7.0.0", 2, 0xa, CommandGroup::Keyspace},
    {KeySpec::none(), "keys", "Returns all key names that match a pattern.", "1.0.0", 2, 0x202, CommandGroup::Keyspace},
    {KeySpec::custom(&no_keys), "migrate", "Atomically transfers a key from one Redis instance to another.", "2.6.0", -6, 0x201, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "move", "Moves a key to another database.", "1.0.0", 3, 0x89, CommandGroup::Keyspace},
    {KeySpec::range(2, 2, 1), "object", "A container for object introspection commands.", "2.2.3", -2, 0x2, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "persist", "Removes the expiration time of a key.", "2.2.0", 2, 0x9, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "pexpire", "Sets the expiration time of a key in milliseconds.", "2.6.0", -3, 0x109, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "pexpireat", "Sets the expiration time of a key to a Unix milliseconds timestamp.", "2.6.0", -3, 0x109, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "pexpiretime", "Returns the expiration time of a key as a Unix milliseconds timestamp.", "7.0.0", 2, 0xa, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "pttl", "Returns the expiration time in milliseconds of a key.", "2.6.0", 2, 0xa, CommandGroup::Keyspace},
    {KeySpec::none(), "randomkey", "Returns a random key name from the database.", "1.0.0", 1, 0x2, CommandGroup::Keyspace},
    {KeySpec::range(1, 2, 1), "rename", "Renames a key and overwrites the destination.", "1.0.0", 3, 0x1, CommandGroup::Keyspace},
    {KeySpec::range(1, 2, 1), "renamenx", "Renames a key only when the target key name doesn't exist.", "1.0.0", 3, 0x9, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "restore", "Creates a key from the serialized representation of a value.", "2.6.0", -4, 0x201, CommandGroup::Keyspace},
    {KeySpec::none(), "scan", "Iterates over the key names in the database.", "2.8.0", -2, 0x2, CommandGroup::Keyspace},
    // Journaled by effect: its BY and GET patterns name keys that are not among its key
    // arguments, which a replay of the command itself would look for outside the caller's prefix.
    {KeySpec::custom(&sort_store_keys), "sort", "Sorts the elements in a list, a set, or a sorted set, optionally storing the result.", "1.0.0", -2, 0x2281, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "sort_ro", "Returns the sorted elements of a list, a set, or a sorted set.", "7.0.0", -2, 0x2, CommandGroup::Keyspace},
    {KeySpec::range(1, -1, 1), "touch", "Returns the number of existing keys out of those specified after updating the time they were last accessed.", "3.2.1", -2, 0xa, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "ttl", "Returns the expiration time in seconds of a key.", "1.0.0", 2, 0xa, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "type", "Determines the type of value stored at a key.", "1.0.0", 2, 0xa, CommandGroup::Keyspace},
    {KeySpec::range(1, -1, 1), "unlink", "Asynchronously deletes one or more keys.", "4.0.0", -2, 0x109, CommandGroup::Keyspace},
    {KeySpec::none(), "wait", "Blocks until the asynchronous replication of all preceding write commands sent by the connection is completed.", "3.0.0", 3, 0x400, CommandGroup::Keyspace},
    {KeySpec::none(), "waitaof", "Blocks until all of the preceding write commands sent by the connection are written to the append-only file of the master and/or replicas.", "7.2.0", 4, 0x0, CommandGroup::Keyspace},
    {KeySpec::range(1, 1, 1), "append", "Appends a string to the value of a key. Creates the key if it doesn't exist.", "2.0.0", 3, 0x9, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "decr", "Decrements the integer value of a key by one. Uses 0 as initial value if the key doesn't exist.", "1.0.0", 2, 0x9, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "decrby", "Decrements a number from the integer value of a key. Uses 0 as initial value if the key doesn't exist.", "1.0.0", 3, 0x9, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "get", "Returns the string value of a key.", "1.0.0", 2, 0xa, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "getdel", "Returns the string value of a key after deleting the key.", "6.2.0", 2, 0x109, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "getex", "Returns the string value of a key after setting its expiration time.", "6.2.0", -2, 0x9, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "getrange", "Returns a substring of the string stored at a key.", "2.4.0", 4, 0x2, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "getset", "Returns the previous string value of a key after setting it to a new value.", "1.0.0", 3, 0x9, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "incr", "Increments the integer value of a key by one. Uses 0 as initial value if the key doesn't exist.", "1.0.0", 2, 0x9, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "incrby", "Increments the integer value of a key by a number. Uses 0 as initial value if the key doesn't exist.", "1.0.0", 3, 0x9, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "incrbyfloat", "Increment the floating point value of a key by a number. Uses 0 as initial value if the key doesn't exist.", "2.6.0", 3, 0x9, CommandGroup::String},
    {KeySpec::range(1, 2, 1), "lcs", "Finds the longest common substring.", "7.0.0", -3, 0x2, CommandGroup::String},
    {KeySpec::range(1, -1, 1), "mget", "Atomically returns the string values of one or more keys.", "1.0.0", -2, 0xa, CommandGroup::String},
    {KeySpec::range(1, -1, 2), "mset", "Atomically creates or modifies the string values of one or more keys.", "1.0.1", -3, 0x1, CommandGroup::String},
    {KeySpec::range(1, -1, 2), "msetnx", "Atomically modifies the string values of one or more keys only when all keys don't exist.", "1.0.1", -3, 0x1, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "psetex", "Sets both string value and expiration time in milliseconds of a key. The key is created if it doesn't exist.", "2.6.0", 4, 0x1, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "set", "Sets the string value of a key, ignoring its type. The key is created if it doesn't exist.", "1.0.0", -3, 0x1, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "setex", "Sets the string value and expiration time of a key. Creates the key if it doesn't exist.", "2.0.0", 4, 0x1, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "setnx", "Set the string value of a key only when the key doesn't exist.", "1.0.0", 3, 0x9, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "setrange", "Overwrites a part of a string value with another by an offset. Creates the key if it doesn't exist.", "2.2.0", 4, 0x1, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "strlen", "Returns the length of a string value.", "2.2.0", 2, 0xa, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "substr", "Returns a substring from a string value.", "1.0.0", 4, 0x2, CommandGroup::String},
    {KeySpec::range(1, 1, 1), "bitcount", "Counts the number of set bits (population counting) in a string.", "2.6.0", -2, 0x2, CommandGroup::Bitmap},
    {KeySpec::range(1, 1, 1), "bitfield", "Performs arbitrary bitfield integer operations on strings.", "3.2.0", -2, 0x1, CommandGroup::Bitmap},
    {KeySpec::range(1, 1, 1), "bitfield_ro", "Performs arbitrary read-only bitfield integer operations on strings.", "6.0.0", -2, 0xa, CommandGroup::Bitmap},
    {KeySpec::range(2, -1, 1), "bitop", "Performs bitwise operations on multiple strings, and stores the result.", "2.6.0", -4, 0x1, CommandGroup::Bitmap},
    {KeySpec::range(1, 1, 1), "bitpos", "Finds the first set (1) or clear (0) bit in a string.", "2.8.7", -3, 0x2, CommandGroup::Bitmap},
    {KeySpec::range(1, 1, 1), "getbit", "Returns a bit value by offset.", "2.2.0", 3, 0xa, CommandGroup::Bitmap},
    {KeySpec::range(1, 1, 1), "setbit", "Sets or clears the bit at offset of the string value. Creates the key if it doesn't exist.", "2.2.0", 4, 0x1, CommandGroup::Bitmap},
    {KeySpec::range(1, 1, 1), "hdel", "Deletes one or more fields and their values from a hash. Deletes the hash if no fields remain.", "2.0.0", -3, 0x109, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hexists", "Determines whether a field exists in a hash.", "2.0.0", 3, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hexpire", "Set expiry for hash field using relative time to expire (seconds)", "7.4.0", -6, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hexpireat", "Set expiry for hash field using an absolute Unix timestamp (seconds)", "7.4.0", -6, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hexpiretime", "Returns the expiration time of a hash field as a Unix timestamp, in seconds.", "7.4.0", -5, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hget", "Returns the value of a field in a hash.", "2.0.0", 3, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hgetall", "Returns all fields and values in a hash.", "2.0.0", 2, 0x2, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hgetdel", "Returns the value of a field and deletes it from the hash.", "8.0.0", -5, 0x109, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hgetex", "Get the value of one or more fields of a given hash key, and optionally set their expiration.", "8.0.0", -5, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hincrby", "Increments the integer value of a field in a hash by a number. Uses 0 as initial value if the field doesn't exist.", "2.0.0", 4, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hincrbyfloat", "Increments the floating point value of a field by a number. Uses 0 as initial value if the field doesn't exist.", "2.6.0", 4, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hkeys", "Returns all fields in a hash.", "2.0.0", 2, 0x2, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hlen", "Returns the number of fields in a hash.", "2.0.0", 2, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hmget", "Returns the values of all fields in a hash.", "2.0.0", -3, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hmset", "Sets the values of multiple fields.", "2.0.0", -4, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hpersist", "Removes the expiration time for each specified field", "7.4.0", -5, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hpexpire", "Set expiry for hash field using relative time to expire (milliseconds)", "7.4.0", -6, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hpexpireat", "Set expiry for hash field using an absolute Unix timestamp (milliseconds)", "7.4.0", -6, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hpexpiretime", "Returns the expiration time of a hash field as a Unix timestamp, in msec.", "7.4.0", -5, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hpttl", "Returns the TTL in milliseconds of a hash field.", "7.4.0", -5, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hrandfield", "Returns one or more random fields from a hash.", "6.2.0", -2, 0x2, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hscan", "Iterates over fields and values of a hash.", "2.8.0", -3, 0x2, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hset", "Creates or modifies the value of a field in a hash.", "2.0.0", -4, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hsetex", "Set the value of one or more fields of a given hash key, and optionally set their expiration.", "8.0.0", -6, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hsetnx", "Sets the value of a field in a hash only when the field doesn't exist.", "2.0.0", 4, 0x9, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hstrlen", "Returns the length of the value of a field.", "3.2.0", 3, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "httl", "Returns the TTL in seconds of a hash field.", "7.4.0", -5, 0xa, CommandGroup::Hash},
    {KeySpec::range(1, 1, 1), "hvals", "Returns all values in a hash.", "2.0.0", 2, 0x2, CommandGroup::Hash},
    {KeySpec::range(1, 2, 1), "blmove", "Pops an element from a list, pushes it to another list and returns it. Blocks until an element is available otherwise. Deletes the list if the last element was moved.", "6.2.0", 6, 0x4c1, CommandGroup::List},
    {KeySpec::custom(&numkeys_at_2_keys), "blmpop", "Pops the first element from one of multiple lists. Blocks until an element is available otherwise. Deletes the list if the last element was popped.", "7.0.0", -5, 0x20c1, CommandGroup::List},
    {KeySpec::range(1, -2, 1), "blpop", "Removes and returns the first element in a list. Blocks until an element is available otherwise. Deletes the list if the last element was popped.", "2.0.0", -3, 0x4c1, CommandGroup::List},
    {KeySpec::range(1, -2, 1), "brpop", "Removes and returns the last element in a list. Blocks until an element is available otherwise. Deletes the list if the last element was popped.", "2.0.0", -3, 0x4c1, CommandGroup::List},
    {KeySpec::range(1, 2, 1), "brpoplpush", "Pops an element from a list, pushes it to another list and returns it. Block until an element is available otherwise. Deletes the list if the last element was popped.", "2.2.0", 4, 0x4c1, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "lindex", "Returns an element from a list by its index.", "1.0.0", 3, 0x2, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "linsert", "Inserts an element before or after another element in a list.", "2.2.0", 5, 0x1, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "llen", "Returns the length of a list.", "1.0.0", 2, 0xa, CommandGroup::List},
    {KeySpec::range(1, 2, 1), "lmove", "Returns an element after popping it from one list and pushing it to another. Deletes the list if the last element was moved.", "6.2.0", 5, 0x1, CommandGroup::List},
    {KeySpec::custom(&numkeys_at_1_keys), "lmpop", "Returns multiple elements from a list after removing them. Deletes the list if the last element was popped.", "7.0.0", -4, 0x2001, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "lpop", "Returns the first elements in a list after removing it. Deletes the list if the last element was popped.", "1.0.0", -2, 0x109, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "lpos", "Returns the index of matching elements in a list.", "6.0.6", -3, 0x2, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "lpush", "Prepends one or more elements to a list. Creates the key if it doesn't exist.", "1.0.0", -3, 0x9, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "lpushx", "Prepends one or more elements to a list only when the list exists.", "2.2.0", -3, 0x9, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "lrange", "Returns a range of elements from a list.", "1.0.0", 4, 0x2, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "lrem", "Removes elements from a list. Deletes the list if the last element was removed.", "1.0.0", 4, 0x101, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "lset", "Sets the value of an element in a list by its index.", "1.0.0", 4, 0x1, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "ltrim", "Removes elements from both ends a list. Deletes the list if all elements were trimmed.", "1.0.0", 4, 0x101, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "rpop", "Returns and removes the last elements of a list. Deletes the list if the last element was popped.", "1.0.0", -2, 0x109, CommandGroup::List},
    {KeySpec::range(1, 2, 1), "rpoplpush", "Returns the last element of a list after removing and pushing it to another list. Deletes the list if the last element was popped.", "1.2.0", 3, 0x1, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "rpush", "Appends one or more elements to a list. Creates the key if it doesn't exist.", "1.0.0", -3, 0x9, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "rpushx", "Appends an element to a list only when the list exists.", "2.2.0", -3, 0x9, CommandGroup::List},
    {KeySpec::range(1, 1, 1), "sadd", "Adds one or more members to a set. Creates the key if it doesn't exist.", "1.0.0", -3, 0x9, CommandGroup::Set},
    {KeySpec::range(1, 1, 1), "scard", "Returns the number of members in a set.", "1.0.0", 2, 0xa, CommandGroup::Set},
    {KeySpec::range(1, -1, 1), "sdiff", "Returns the difference of multiple sets.", "1.0.0", -2, 0x2, CommandGroup::Set},
    {KeySpec::range(1, -1, 1), "sdiffstore", "Stores the difference of multiple sets in a key.", "1.0.0", -3, 0x1, CommandGroup::Set},
    {KeySpec::range(1, -1, 1), "sinter", "Returns the intersect of multiple sets.", "1.0.0", -2, 0x2, CommandGroup::Set},
    {KeySpec::custom(&numkeys_at_1_keys), "sintercard", "Returns the number of members of the intersect of multiple sets.", "7.0.0", -3, 0x2002, CommandGroup::Set},
    {KeySpec::range(1, -1, 1), "sinterstore", "Stores the intersect of multiple sets in a key.", "1.0.0", -3, 0x1, CommandGroup::Set},
    {KeySpec::range(1, 1, 1), "sismember", "Determines whether a member belongs to a set.", "1.0.0", 3, 0xa, CommandGroup::Set},
    {KeySpec::range(1, 1, 1), "smembers", "Returns all members of a set.", "1.0.0", 2, 0x2, CommandGroup::Set},
    {KeySpec::range(1, 1, 1), "smismember", "Determines whether multiple members belong to a set.", "6.2.0", -3, 0xa, CommandGroup::Set},
    {KeySpec::range(1, 2, 1), "smove", "Moves a member from one set to another.", "1.0.0", 4, 0x9, CommandGroup::Set},
    {KeySpec::range(1, 1, 1), "spop", "Returns one or more random members from a set after removing them. Deletes the set if the last member was popped.", "1.0.0", -2, 0x189, CommandGroup::Set},
    {KeySpec::range(1, 1, 1), "srandmember", "Get one or multiple random members from a set", "1.0.0", -2, 0x2, CommandGroup::Set},
    {KeySpec::range(1, 1, 1), "srem", "Removes one or more members from a set. Deletes the set if the last member was removed.", "1.0.0", -3, 0x109, CommandGroup::Set},
    {KeySpec::range(1, 1, 1), "sscan", "Iterates over members of a set.", "2.8.0", -3, 0x2, CommandGroup::Set},
    {KeySpec::range(1, -1, 1), "sunion", "Returns the union of multiple sets.", "1.0.0", -2, 0x2, CommandGroup::Set},
    {KeySpec::range(1, -1, 1), "sunionstore", "Stores the union of multiple sets in a key.", "1.0.0", -3, 0x1, CommandGroup::Set},
    {KeySpec::custom(&numkeys_at_2_keys), "bzmpop", "Removes and returns a member by score from one or more sorted sets. Blocks until a member is available otherwise. Deletes the sorted set if the last element was popped.", "7.0.0", -5, 0x20c1, CommandGroup::SortedSet},
    {KeySpec::range(1, -2, 1), "bzpopmax", "Removes and returns the member with the highest score from one or more sorted sets. Blocks until a member available otherwise.  Deletes the sorted set if the last element was popped.", "5.0.0", -3, 0x4c9, CommandGroup::SortedSet},
    {KeySpec::range(1, -2, 1), "bzpopmin", "Removes and returns the member with the lowest score from one or more sorted sets. Blocks until a member is available otherwise. Deletes the sorted set if the last element was popped.", "5.0.0", -3, 0x4c9, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zadd", "Adds one or more members to a sorted set, or updates their scores. Creates the key if it doesn't exist.", "1.2.0", -4, 0x9, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zcard", "Returns the number of members in a sorted set.", "1.2.0", 2, 0xa, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zcount", "Returns the count of members in a sorted set that have scores within a range.", "2.0.0", 4, 0xa, CommandGroup::SortedSet},
    {KeySpec::custom(&numkeys_at_1_keys), "zdiff", "Returns the difference between multiple sorted sets.", "6.2.0", -3, 0x2002, CommandGroup::SortedSet},
    {KeySpec::custom(&store_then_numkeys_keys), "zdiffstore", "Stores the difference of multiple sorted sets in a key.", "6.2.0", -4, 0x2001, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zincrby", "Increments the score of a member in a sorted set.", "1.2.0", 4, 0x9, CommandGroup::SortedSet},
    {KeySpec::custom(&numkeys_at_1_keys), "zinter", "Returns the intersect of multiple sorted sets.", "6.2.0", -3, 0x2002, CommandGroup::SortedSet},
    {KeySpec::custom(&numkeys_at_1_keys), "zintercard", "Returns the number of members of the intersect of multiple sorted sets.", "7.0.0", -3, 0x2002, CommandGroup::SortedSet},
    {KeySpec::custom(&store_then_numkeys_keys), "zinterstore", "Stores the intersect of multiple sorted sets in a key.", "2.0.0", -4, 0x2001, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zlexcount", "Returns the number of members in a sorted set within a lexicographical range.", "2.8.9", 4, 0xa, CommandGroup::SortedSet},
    {KeySpec::custom(&numkeys_at_1_keys), "zmpop", "Returns the highest- or lowest-scoring members from one or more sorted sets after removing them. Deletes the sorted set if the last member was popped.", "7.0.0", -4, 0x2001, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zmscore", "Returns the score of one or more members in a sorted set.", "6.2.0", -3, 0xa, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zpopmax", "Returns the highest-scoring members from a sorted set after removing them. Deletes the sorted set if the last member was popped.", "5.0.0", -2, 0x109, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zpopmin", "Returns the lowest-scoring members from a sorted set after removing them. Deletes the sorted set if the last member was popped.", "5.0.0", -2, 0x109, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrandmember", "Returns one or more random members from a sorted set.", "6.2.0", -2, 0x2, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrange", "Returns members in a sorted set within a range of indexes.", "1.2.0", -4, 0x2, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrangebylex", "Returns members in a sorted set within a lexicographical range.", "2.8.9", -4, 0x2, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrangebyscore", "Returns members in a sorted set within a range of scores.", "1.0.5", -4, 0x2, CommandGroup::SortedSet},
    {KeySpec::range(1, 2, 1), "zrangestore", "Stores a range of members from sorted set in a key.", "6.2.0", -5, 0x1, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrank", "Returns the index of a member in a sorted set ordered by ascending scores.", "2.0.0", -3, 0xa, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrem", "Removes one or more members from a sorted set. Deletes the sorted set if all members were removed.", "1.2.0", -3, 0x109, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zremrangebylex", "Removes members in a sorted set within a lexicographical range. Deletes the sorted set if all members were removed.", "2.8.9", 4, 0x101, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zremrangebyrank", "Removes members in a sorted set within a range of indexes. Deletes the sorted set if all members were removed.", "2.0.0", 4, 0x101, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zremrangebyscore", "Removes members in a sorted set within a range of scores. Deletes the sorted set if all members were removed.", "1.2.0", 4, 0x101, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrevrange", "Returns members in a sorted set within a range of indexes in reverse order.", "1.2.0", -4, 0x2, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrevrangebylex", "Returns members in a sorted set within a lexicographical range in reverse order.", "2.8.9", -4, 0x2, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrevrangebyscore", "Returns members in a sorted set within a range of scores in reverse order.", "2.2.0", -4, 0x2, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zrevrank", "Returns the index of a member in a sorted set ordered by descending scores.", "2.0.0", -3, 0xa, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zscan", "Iterates over members and scores of a sorted set.", "2.8.0", -3, 0x2, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "zscore", "Returns the score of a member in a sorted set.", "1.2.0", 3, 0xa, CommandGroup::SortedSet},
    {KeySpec::custom(&numkeys_at_1_keys), "zunion", "Returns the union of multiple sorted sets.", "6.2.0", -3, 0x2002, CommandGroup::SortedSet},
    {KeySpec::custom(&store_then_numkeys_keys), "zunionstore", "Stores the union of multiple sorted sets in a key.", "2.0.0", -4, 0x2001, CommandGroup::SortedSet},
    {KeySpec::range(1, 1, 1), "xack", "Returns the number of messages that were successfully acknowledged by the consumer group member of a stream.", "5.0.0", -4, 0x9, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xadd", "Appends a new message to a stream. Creates the key if it doesn't exist.", "5.0.0", -5, 0x89, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xautoclaim", "Changes, or acquires, ownership of messages in a consumer group, as if the messages were delivered to as consumer group member.", "6.2.0", -6, 0x89, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xclaim", "Changes, or acquires, ownership of a message in a consumer group, as if the message was delivered a consumer group member.", "5.0.0", -6, 0x89, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xdel", "Returns the number of messages after removing them from a stream.", "5.0.0", -3, 0x109, CommandGroup::Stream},
    {KeySpec::range(2, 2, 1), "xgroup", "A container for consumer groups commands.", "5.0.0", -2, 0x81, CommandGroup::Stream},
    {KeySpec::range(2, 2, 1), "xinfo", "A container for stream introspection commands.", "5.0.0", -2, 0x2, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xlen", "Return the number of messages in a stream.", "5.0.0", 2, 0xa, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xpending", "Returns the information and entries from a stream consumer group's pending entries list.", "5.0.0", -3, 0x2, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xrange", "Returns the messages from a stream within a range of IDs.", "5.0.0", -4, 0x2, CommandGroup::Stream},
    {KeySpec::custom(&streams_keys), "xread", "Returns messages from multiple streams with IDs greater than the ones requested. Blocks until a message is available otherwise.", "5.0.0", -4, 0x2042, CommandGroup::Stream},
    {KeySpec::custom(&streams_keys), "xreadgroup", "Returns new or historical messages from a stream for a consumer in a group. Blocks until a message is available otherwise.", "5.0.0", -7, 0x20c1, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xrevrange", "Returns the messages from a stream within a range of IDs in reverse order.", "5.0.0", -4, 0x2, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xsetid", "An internal command for replicating stream values.", "5.0.0", -3, 0x9, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "xtrim", "Deletes messages from the beginning of a stream.", "5.0.0", -4, 0x101, CommandGroup::Stream},
    {KeySpec::range(1, 1, 1), "pfadd", "Adds elements to a HyperLogLog key. Creates the key if it doesn't exist.", "2.8.9", -2, 0x9, CommandGroup::HyperLogLog},
    {KeySpec::range(1, -1, 1), "pfcount", "Returns the approximated cardinality of the set(s) observed by the HyperLogLog key(s).", "2.8.9", -2, 0x2, CommandGroup::HyperLogLog},
    {KeySpec::range(1, -1, 1), "pfmerge", "Merges one or more HyperLogLog values into a single key.", "2.8.9", -2, 0x1, CommandGroup::HyperLogLog},
    {KeySpec::range(1, 1, 1), "geoadd", "Adds one or more members to a geospatial index. The key is created if it doesn't exist.", "3.2.0", -5, 0x1, CommandGroup::Geo},
    {KeySpec::range(1, 1, 1), "geodist", "Returns the distance between two members of a geospatial index.", "3.2.0", -4, 0x2, CommandGroup::Geo},
    {KeySpec::range(1, 1, 1), "geohash", "Returns members from a geospatial index as geohash strings.", "3.2.0", -2, 0x2, CommandGroup::Geo},
    {KeySpec::range(1, 1, 1), "geopos", "Returns the longitude and latitude of members from a geospatial index.", "3.2.0", -2, 0x2, CommandGroup::Geo},
    {KeySpec::custom(&georadius_store_keys), "georadius", "Queries a geospatial index for members within a distance from a coordinate, optionally stores the result.", "3.2.0", -6, 0x2001, CommandGroup::Geo},
    {KeySpec::range(1, 1, 1), "georadius_ro", "Returns members from a geospatial index that are within a distance from a coordinate.", "3.2.10", -6, 0x2, CommandGroup::Geo},
    {KeySpec::custom(&georadius_store_keys), "georadiusbymember", "Queries a geospatial index for members within a distance from a member, optionally stores the result.", "3.2.0", -5, 0x2001, CommandGroup::Geo},
    {KeySpec::range(1, 1, 1), "georadiusbymember_ro", "Returns members from a geospatial index that are within a distance from a member.", "3.2.10", -5, 0x2, CommandGroup::Geo},
    {KeySpec::range(1, 1, 1), "geosearch", "Queries a geospatial index for members inside an area of a box or a circle.", "6.2.0", -7, 0x2, CommandGroup::Geo},
    {KeySpec::range(1, 2, 1), "geosearchstore", "Queries a geospatial index for members inside an area of a box or a circle, optionally stores the result.", "6.2.0", -8, 0x1, CommandGroup::Geo},
    {KeySpec::none(), "psubscribe", "Listens for messages published to channels that match one or more patterns.", "2.0.0", -2, 0x30, CommandGroup::PubSub},
    {KeySpec::none(), "publish", "Posts a message to a channel.", "2.0.0", 3, 0x18, CommandGroup::PubSub},
    {KeySpec::none(), "pubsub", "A container for Pub/Sub commands.", "2.8.0", -2, 0x10, CommandGroup::PubSub},
    {KeySpec::none(), "punsubscribe", "Stops listening to messages published to channels that match one or more patterns.", "2.0.0", -1, 0x30, CommandGroup::PubSub},
    {KeySpec::range(1, 1, 1), "spublish", "Post a message to a shard channel", "7.0.0", 3, 0x18, CommandGroup::PubSub},
    {KeySpec::range(1, -1, 1), "ssubscribe", "Listens for messages published to shard channels.", "7.0.0", -2, 0x30, CommandGroup::PubSub},
    {KeySpec::none(), "subscribe", "Listens for messages published to channels.", "2.0.0", -2, 0x30, CommandGroup::PubSub},
    {KeySpec::range(1, -1, 1), "sunsubscribe", "Stops listening to messages posted to shard channels.", "7.0.0", -1, 0x30, CommandGroup::PubSub},
    {KeySpec::none(), "unsubscribe", "Stops listening to messages posted to channels.", "2.0.0", -1, 0x30, CommandGroup::PubSub},
    {KeySpec::none(), "discard", "Discards a transaction.", "2.0.0", 1, 0x28, CommandGroup::Transaction},
    {KeySpec::none(), "exec", "Executes all commands in a transaction.", "1.2.0", 1, 0x20, CommandGroup::Transaction},
    {KeySpec::none(), "multi", "Starts a transaction.", "1.2.0", 1, 0x28, CommandGroup::Transaction},
    {KeySpec::none(), "unwatch", "Forgets about watched keys of a transaction.", "2.2.0", 1, 0x28, CommandGroup::Transaction},
    {KeySpec::range(1, -1, 1), "watch", "Monitors changes to keys to determine the execution of a transaction.", "2.2.0", -2, 0x28, CommandGroup::Transaction},
    {KeySpec::custom(&numkeys_at_2_keys), "eval", "Executes a server-side Lua script.", "2.6.0", -3, 0x2480, CommandGroup::Scripting},
    {KeySpec::custom(&numkeys_at_2_keys), "eval_ro", "Executes a read-only server-side Lua script.", "7.0.0", -3, 0x2402, CommandGroup::Scripting},
    {KeySpec::custom(&numkeys_at_2_keys), "evalsha", "Executes a server-side Lua script by SHA1 digest.", "2.6.0", -3, 0x2480, CommandGroup::Scripting},
    {KeySpec::custom(&numkeys_at_2_keys), "evalsha_ro", "Executes a read-only server-side Lua script by SHA1 digest.", "7.0.0", -3, 0x2402, CommandGroup::Scripting},
    {KeySpec::custom(&numkeys_at_2_keys), "fcall", "Invokes a function.", "7.0.0", -3, 0x2480, CommandGroup::Scripting},
    {KeySpec::custom(&numkeys_at_2_keys), "fcall_ro", "Invokes a read-only function.", "7.0.0", -3, 0x2402, CommandGroup::Scripting},
    {KeySpec::none(), "function", "A container for function commands.", "7.0.0", -2, 0x480, CommandGroup::Scripting},
    {KeySpec::none(), "script", "A container for Lua scripts management commands.", "2.6.0", -2, 0x400, CommandGroup::Scripting},
    {KeySpec::none(), "auth", "Authenticates the connection.", "1.0.0", -2, 0x1028, CommandGroup::Connection},
    {KeySpec::none(), "client", "A container for client connection commands.", "2.4.0", -2, 0x20, CommandGroup::Connection},
    {KeySpec::none(), "echo", "Returns the given string.", "1.0.0", 2, 0x1008, CommandGroup::Connection},
    {KeySpec::none(), "hello", "Handshakes with the Redis server.", "6.0.0", -1, 0x1028, CommandGroup::Connection},
    {KeySpec::none(), "ping", "Returns the server's liveliness response.", "1.0.0", -1, 0x8, CommandGroup::Connection},
    {KeySpec::none(), "quit", "Closes the connection.", "1.0.0", -1, 0x1028, CommandGroup::Connection},
    {KeySpec::none(), "reset", "Resets the connection.", "6.2.0", 1, 0x1028, CommandGroup::Connection},
    {KeySpec::none(), "select", "Changes the selected database.", "1.0.0", 2, 0x1028, CommandGroup::Connection},
    {KeySpec::none(), "acl", "A container for Access List Control commands.", "6.0.0", -2, 0x1400, CommandGroup::Server},
    {KeySpec::none(), "bgrewriteaof", "Asynchronously rewrites the append-only file to disk.", "1.0.0", 1, 0x404, CommandGroup::Server},
    {KeySpec::none(), "bgsave", "Asynchronously saves the database(s) to disk.", "1.0.0", -1, 0x404, CommandGroup::Server},
    {KeySpec::none(), "command", "Returns detailed information about all commands.", "2.8.13", -1, 0x1000, CommandGroup::Server},
    {KeySpec::none(), "config", "A container for server configuration commands.", "2.0.0", -2, 0x1400, CommandGroup::Server},
    {KeySpec::none(), "dbsize", "Returns the number of keys in the database.", "1.0.0", 1, 0xa, CommandGroup::Server},
    {KeySpec::custom(&debug_object_keys), "debug", "A container for debugging commands.", "1.0.0", -2, 0x1404, CommandGroup::Server},
    {KeySpec::none(), "failover", "Starts a coordinated failover from a server to one of its replicas.", "6.2.0", -1, 0x404, CommandGroup::Server},
    {KeySpec::none(), "flushall", "Removes all keys from all databases.", "1.0.0", -1, 0x305, CommandGroup::Server},
    {KeySpec::none(), "flushdb", "Remove all keys from the current database.", "1.0.0", -1, 0x301, CommandGroup::Server},
    {KeySpec::none(), "info", "Returns information and statistics about the server.", "1.0.0", -1, 0x1000, CommandGroup::Server},
    {KeySpec::none(), "lastsave", "Returns the Unix timestamp of the last successful save to disk.", "1.0.0", 1, 0x1008, CommandGroup::Server},
    {KeySpec::none(), "latency", "A container for latency diagnostics commands.", "2.8.13", -2, 0x1404, CommandGroup::Server},
    {KeySpec::none(), "lolwut", "Displays computer art and the Redis version", "5.0.0", -1, 0xa, CommandGroup::Server},
    {KeySpec::custom(&memory_usage_keys), "memory", "A container for memory diagnostics commands.", "4.0.0", -2, 0x2, CommandGroup::Server},
    {KeySpec::none(), "module", "A container for module commands.", "4.0.0", -2, 0x404, CommandGroup::Server},
    {KeySpec::none(), "monitor", "Listens for all requests received by the server in real-time.", "1.0.0", 1, 0x1024, CommandGroup::Server},
    {KeySpec::none(), "psync", "An internal command used in replication.", "2.8.0", -3, 0x404, CommandGroup::Server},
    {KeySpec::none(), "replconf", "An internal command for configuring the replication stream.", "3.0.0", -1, 0x404, CommandGroup::Server},
    {KeySpec::none(), "replicaof", "Configures a server as replica of another, or promotes it to a master.", "5.0.0", 3, 0x404, CommandGroup::Server},
    {KeySpec::none(), "role", "Returns the replication role.", "2.8.12", 1, 0x1008, CommandGroup::Server},
    {KeySpec::none(), "save", "Synchronously saves the database(s) to disk.", "1.0.0", 1, 0x404, CommandGroup::Server},
    {KeySpec::none(), "shutdown", "Synchronously saves the database(s) to disk and shuts down the Redis server.", "1.0.0", -1, 0x1404, CommandGroup::Server},
    {KeySpec::none(), "slaveof", "Sets a Redis server as a replica of another, or promotes it to being a master.", "1.0.0", 3, 0x404, CommandGroup::Server},
    {KeySpec::none(), "slowlog", "A container for slow log commands.", "2.2.12", -2, 0x1004, CommandGroup::Server},
    {KeySpec::none(), "swapdb", "Swaps two Redis databases.", "4.0.0", 3, 0x289, CommandGroup::Server},
    {KeySpec::none(), "sync", "An internal command used in replication.", "1.0.0", 1, 0x404, CommandGroup::Server},
    {KeySpec::none(), "time", "Returns the server time.", "2.6.0", 1, 0x1008, CommandGroup::Server},
    {KeySpec::none(), "asking", "Signals that a cluster client is following an -ASK redirect.", "3.0.0", 1, 0x8, CommandGroup::Cluster},
    {KeySpec::none(), "cluster", "A container for Redis Cluster commands.", "3.0.0", -2, 0x1000, CommandGroup::Cluster},
    {KeySpec::none(), "readonly", "Enables read-only queries for a connection to a Redis Cluster replica node.", "3.0.0", 1, 0x1008, CommandGroup::Cluster},
    {KeySpec::none(), "readwrite", "Enables read-write queries for a connection to a Reids Cluster replica node.", "3.0.0", 1, 0x1008, CommandGroup::Cluster},
};

// Adding or removing a row fails to compile until this number is changed with it, so a row lost in
// an edit or a merge is noticed.
static_assert(std::size(kTable) == 250);

// The subcommand words of the container commands, one array for each, all lower-case. An array is
// reachable only through the chain of comparisons in CommandSpec::subcommands, so a new one needs
// a line there too. Being constants of static lifetime, they can be handed out as spans without a
// copy.
constexpr std::string_view kAcl[] = {"cat", "deluser", "dryrun", "genpass", "getuser", "help", "list",
                                     "load", "log", "save", "setuser", "users", "whoami"};
constexpr std::string_view kClient[] = {"caching", "getname", "getredir", "help", "id", "info",
                                        "kill", "list", "no-evict", "no-touch", "pause", "reply",
                                        "setinfo", "setname", "tracking", "trackinginfo",
                                        "unblock", "unpause"};
constexpr std::string_view kCluster[] = {"help", "info", "myid", "nodes", "shards", "slots"};
constexpr std::string_view kCommand[] = {"count", "docs", "getkeys", "getkeysandflags", "help",
                                         "info", "list"};
constexpr std::string_view kConfig[] = {"get", "help", "resetstat", "rewrite", "set"};
// "object" is the one word here that debug_object_keys ties to a key; for the others it reports no
// position.
constexpr std::string_view kDebug[] = {"object", "sleep", "reload", "help"};
constexpr std::string_view kFunction[] = {"delete", "dump", "flush", "help", "kill",
                                          "list", "load", "restore", "stats"};
constexpr std::string_view kLatency[] = {"doctor", "graph", "help", "histogram",
                                         "history", "latest", "reset"};
// "usage" is the word that memory_usage_keys looks for, because it is the form of the command that
// is followed by a key.
constexpr std::string_view kMemory[] = {"doctor", "help", "malloc-stats", "purge", "stats", "usage"};
constexpr std::string_view kModule[] = {"help", "list", "load", "loadex", "unload"};
// The table gives object the range 2 to 2, as the subcommand takes position 1. OBJECT ENCODING k
// has three arguments and yields position 2, while OBJECT HELP has two and yields none, with no
// special case for help.
constexpr std::string_view kObject[] = {"encoding", "freq", "help", "idletime", "refcount"};
constexpr std::string_view kPubsub[] = {"channels", "help", "numpat", "numsub", "shardchannels",
                                        "shardnumsub"};
constexpr std::string_view kScript[] = {"debug", "exists", "flush", "help", "kill", "load"};
constexpr std::string_view kSlowlog[] = {"get", "help", "len", "reset"};
// As with object, the key comes after the subcommand, so the xgroup and xinfo rows both use the
// range 2 to 2 and a bare HELP reports no key.
constexpr std::string_view kXgroup[] = {"create", "createconsumer", "delconsumer",
                                        "destroy", "help", "setid"};
constexpr std::string_view kXinfo[] = {"consumers", "groups", "help", "stream"};

}  // namespace

// A view of the rows in table order, without a copy. The pointers returned by the find functions
// point at these same rows, so a row's place can be worked out by subtracting the start of the
// span.
std::span<const CommandSpec> command_table() { return kTable; }

namespace {

// Command names are looked up once per command: an open-addressed index over the constant
// rows whose hash folds ASCII capitals to small letters, so a request's name is found as
// sent, without a lower-cased copy. Row names are lower-case.
constexpr unsigned char fold_ascii(unsigned char c) {
  // Capitals move up by 32 ('G' 71 becomes 'g' 103) and every other byte stays the same. The type
  // is unsigned so that a byte above 127 keeps a positive value and does not spread sign bits over
  // the other fields when the hash widens it to 32 bits.
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// From the length and three letters: enough to spread the rows' names over the index, and
// far cheaper than a pass over every byte.
std::uint32_t folded_name_hash(std::string_view s) {
  // front() and back() may not be called on an empty view, so the empty name gets a fixed hash. A
  // lookup of it walks from slot 0, finds no row of length 0 and ends in a null result.
  if (s.empty()) return 0;
  const std::uint32_t first = fold_ascii(static_cast<unsigned char>(s.front()));
  // For a name of one letter the first, middle and last letters are the same byte, so no length
  // above zero needs a case of its own. For "get" the middle index is 3 / 2 = 1, the 'e'.
  const std::uint32_t middle = fold_ascii(static_cast<unsigned char>(s[s.size() / 2]));
  const std::uint32_t last = fold_ascii(static_cast<unsigned char>(s.back()));
  // Packs one byte for each letter and one for the length: "get" and "GET" both give 0x03746567.
  // Names can share a value, as hget and hset do (h, e, t and length 4), so a hash match proves
  // nothing and find compares the whole name. A length above 255 loses its high bits here, which
  // costs nothing but spread because find also compares the real sizes.
  const std::uint32_t x = first | middle << 8 | last << 16 | static_cast<std::uint32_t>(s.size()) << 24;
  // The product wraps modulo 2^32 and the shift keeps its top ten bits, giving 0 to 1023, exactly
  // the slots of NameIndex. The shift and kSlots belong together: with a larger index and the same
  // shift, the upper slots could be reached only by probing.
  return (x * 0x9E3779B1u) >> 22;
}

// An open-addressed hash index with linear probing. It stores pointers into kTable rather than
// copies, and a null slot marks the end of a probe run. Nothing is ever removed, so a run has no
// gaps and a search may stop at the first empty slot. After construction the index is only read.
class NameIndex {
 public:
  // Rows are inserted in table order. Of two names with the same hash, the earlier row takes the
  // nearer slot: hget stands before hset in the table, so hset settles further along and a search
  // for it passes hget first.
  NameIndex() {
    for (const auto& row : kTable) {
      // The start slot must be computed exactly as in find, or a stored row would be missed. The
      // mask changes nothing while the hash yields ten bits, but it keeps the index in range if
      // the hash should ever yield more.
      std::size_t i = folded_name_hash(row.name) & kMask;
      // Rows with equal names have equal hashes and start at the same slot, so an earlier row of
      // the same name is sure to be met before the first empty slot. Checking the run being walked
      // is therefore enough to find duplicates.
      bool seen = false;
      // Goes on to the first empty slot even after a duplicate is seen; the flag then decides
      // whether that slot is filled. The walk ends because the index always has empty slots, and
      // the mask wraps it from slot 1023 to slot 0.
      for (; slots_[i]; i = (i + 1) & kMask) seen = seen || slots_[i]->name == row.name;
      // The first row of a name is the one found, as a scan in table order would.
      if (!seen) slots_[i] = &row;
    }
  }
  // With Fold set, the requested name is folded byte by byte as it is compared, so no lower-cased
  // copy is made. Without it the bytes must match exactly. The hash folds in both cases, so an
  // exact search for "GET" reaches the slot of "get" and is then turned down by the comparison.
  template <bool Fold>
  const CommandSpec* find(std::string_view name) const {
    // The run ends at the first empty slot, which proves that the name is absent, since an
    // insertion would have used that slot. This relies on the constructor never leaving a hole in
    // a run.
    for (std::size_t i = folded_name_hash(name) & kMask; slots_[i]; i = (i + 1) & kMask) {
      const std::string_view row = slots_[i]->name;
      // Rejects most colliding rows cheaply, and makes name[k] valid for every k below row.size()
      // in the loops that follow.
      if (row.size() != name.size()) continue;
      std::size_t k = 0;
      // Only the name is folded, not the row, so a row written with a capital could never be found
      // this way. The choice is made at compile time, so the exact search carries no cost of
      // folding.
      if constexpr (Fold) {
        while (k < row.size() && static_cast<unsigned char>(row[k]) == fold_ascii(static_cast<unsigned char>(name[k])))
          ++k;
      } else {
        while (k < row.size() && row[k] == name[k]) ++k;
      }
      // k reaches the row's length only when every byte agreed; a mismatch leaves it smaller and
      // the probing moves on to the next slot.
      if (k == row.size()) return slots_[i];
    }
    // An unknown name ends here, so callers of both find functions have to expect null.
    return nullptr;
  }

 private:
  // Has to be a power of two, because kMask = kSlots - 1 stands in for a remainder when an index
  // wraps.
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kMask = kSlots - 1;
  // Keeps the index less than half full: 250 rows make 500, below 1024, and the table can grow to
  // 511 rows before this fails. Runs stay short that way, and the free slots are also what ends
  // the probing loops.
  static_assert(std::size(kTable) * 2 < kSlots);
  // The braces matter: they set every slot to null, and null is the mark of an empty slot that
  // both loops stop at.
  std::array<const CommandSpec*, kSlots> slots_{};
};

// Built on the first call and kept until the program ends. The language makes the initialisation
// of a local static happen once even if several threads arrive together, and the object is const
// afterwards, so later lookups need no lock.
const NameIndex& name_index() {
  static const NameIndex index;
  return index;
}

}  // namespace

// The exact search: the caller must have lower-cased the name already, and "GET" gives null here
// although find_ignore_case would return the row of get.
const CommandSpec* CommandSpec::find(std::string_view lower_name) { return name_index().find<false>(lower_name); }

// Takes the name as the client wrote it, in any mix of ASCII case. The pointer refers to a
// constant table row, so it may be kept and must not be freed.
const CommandSpec* CommandSpec::find_ignore_case(std::string_view name) { return name_index().find<true>(name); }

// Reads the key count at argument i and returns the positions of that many arguments after it.
// EVAL s 2 k1 k2 x with i = 2 gives 3 and 4, leaving x out as a plain argument. A count that can't
// be read gives an empty list, not an error, so an empty result does not tell a bad count from a
// count of 0.
std::vector<std::size_t> numkeys_positions(std::size_t i, const Argv& argv, std::size_t argc) {
  std::vector<std::size_t> out;
  // Checks i against both sizes, as argc is passed separately from the vector. It also guarantees
  // that argc - i - 1 below cannot wrap around to a huge number.
  if (i >= argc || i >= argv.size()) return out;
  const Bytes& a = argv[i];
  std::size_t p = 0;
  // One leading plus sign is accepted, so "+2" reads as 2. A minus sign is not: it fails the digit
  // test and "-1" counts as no keys.
  if (!a.empty() && a[0] == '+') p = 1;
  std::uint64_t count = 0;
  // False for an empty argument and for a lone "+", which have no digit to read; without this they
  // would pass as a valid count of zero.
  bool ok = p < a.size();
  for (std::size_t k = p; ok && k < a.size(); ++k) {
    char c = a[k];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen, since unsigned arithmetic would wrap silently. The
    // limit is 18446744073709551615: after 1844674407370955161 a last digit of 5 still fits,
    // because (max - 5) / 10 is that same number, while a 6 gives a limit one lower and is
    // refused.
    if (count > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    count = count * 10 + d;
  }
  // Drops what was read before the fault, so "12x" means no keys and not twelve.
  if (!ok) count = 0;
  // Never more positions than there are arguments, whatever numkeys says.
  std::uint64_t room = argc - i - 1;
  // Has to come before the reserve: the count is the client's number, and a huge one would
  // otherwise ask for that much memory. ZUNION 3 a b has four arguments, so with i = 1 the room is
  // 2 and the result is positions 2 and 3.
  count = std::min(count, room);
  out.reserve(count);
  for (std::uint64_t k = 1; k <= count; ++k) out.push_back(i + k);
  return out;
}

// DEBUG names a key only in its OBJECT form, at position 2. The braces build a list holding the
// single value 2, not a list of two elements. The position is returned even when the request ends
// after OBJECT; key_positions filters it out then. The vector must hold at least argc arguments,
// as in the finders below that read argv without checking its size.
std::vector<std::size_t> debug_object_keys(const Argv& argv, std::size_t argc) {
  if (argc >= 2 && word_is(argv[1], "OBJECT")) return {2};
  return {};
}
// The same pattern for MEMORY USAGE key: position 2 for that subcommand in any case, and nothing
// for STATS, DOCTOR and the rest.
std::vector<std::size_t> memory_usage_keys(const Argv& argv, std::size_t argc) {
  if (argc >= 2 && word_is(argv[1], "USAGE")) return {2};
  return {};
}
// The finder of the migrate row: it has the signature a custom key spec needs and reports no
// position whatever the arguments are.
std::vector<std::size_t> no_keys(const Argv&, std::size_t) { return {}; }
// For commands that put the count straight after the name, such as LMPOP, SINTERCARD and ZUNION.
// ZUNION 2 a b WEIGHTS 1 2 gives 2 and 3, and the words after the keys are left out.
std::vector<std::size_t> numkeys_at_1_keys(const Argv& argv, std::size_t argc) {
  return numkeys_positions(1, argv, argc);
}
// For commands with one argument ahead of the count: the script or function name of EVAL and
// FCALL, or the timeout of BLMPOP and BZMPOP.
std::vector<std::size_t> numkeys_at_2_keys(const Argv& argv, std::size_t argc) {
  return numkeys_positions(2, argv, argc);
}
// The destination at position 1 comes first, then the counted source keys: ZUNIONSTORE out 2 a b
// gives 1, 3 and 4. The count itself, at position 2, is never reported. If it can't be read, the
// destination still is.
std::vector<std::size_t> store_then_numkeys_keys(const Argv& argv, std::size_t argc) {
  std::vector<std::size_t> out{1};
  auto rest = numkeys_positions(2, argv, argc);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
// The keys of XREAD and XREADGROUP follow the word STREAMS and are followed in turn by one ID
// each, so the first half of what remains is keys. XREAD COUNT 2 STREAMS a b 0 0 has the word at 3
// and four arguments after it, which gives 4 and 5.
std::vector<std::size_t> streams_keys(const Argv& argv, std::size_t argc) {
  for (std::size_t k = 0; k < argc; ++k) {
    if (!word_is(argv[k], "STREAMS")) continue;
    // How many arguments stand after the word; k is below argc, so the subtraction can't wrap. It
    // is 0 when STREAMS comes last, and the list is then empty.
    std::size_t d = argc - 1 - k;
    std::vector<std::size_t> out;
    // The halving rounds down, so with an odd number left, as in STREAMS a b 0, only one position
    // is reported. The loop can't run past the request whatever the number is.
    for (std::size_t j = 1; j <= d / 2; ++j) out.push_back(k + j);
    // Returns at the first STREAMS, so a stream that is itself called "streams" counts as a key
    // when it comes after that word: XREAD STREAMS streams 0 gives position 2.
    return out;
  }
  return {};
}
// Position 1 is the key being sorted, and a STORE option adds its destination: SORT l LIMIT 0 10
// STORE d gives 1 and 6. The keys that BY and GET patterns lead to are not reported, since their
// names depend on the elements and do not stand in the request.
std::vector<std::size_t> sort_store_keys(const Argv& argv, std::size_t argc) {
  std::vector<std::size_t> out{1};
  for (std::size_t k = 0; k < argc; ++k) {
    if (word_is(argv[k], "STORE")) {
      // A STORE at the very end has no destination, so it adds nothing; the search stops at it all
      // the same.
      if (k + 1 < argc) out.push_back(k + 1);
      break;
    }
  }
  return out;
}
// Position 1 is the index being queried, and the argument after STORE or STOREDIST is a
// destination: GEORADIUS g 15 37 200 km STORE d gives 1 and 7. Unlike sort_store_keys this does
// not stop at the first match, so a request with both options reports both destinations.
std::vector<std::size_t> georadius_store_keys(const Argv& argv, std::size_t argc) {
  std::vector<std::size_t> out{1};
  for (std::size_t k = 0; k < argc; ++k)
    if ((word_is(argv[k], "STORE") || word_is(argv[k], "STOREDIST")) && k + 1 < argc)
      out.push_back(k + 1);
  return out;
}

// Returns the indexes of the key arguments, each of them below argc, for the given row and
// request. They are positions, not names, so a key given twice is reported twice. A row whose key
// spec is neither a range (kind 1) nor custom (kind 2) gives an empty list.
std::vector<std::size_t> CommandSpec::key_positions(const CommandSpec& row, const Argv& argv,
                                                    std::size_t argc) {
  std::vector<std::size_t> out;
  const KeySpec& ks = row.key_spec;
  if (ks.kind == 1) {
    // Signed, because a negative last is added to it and the sum can drop below zero: BLPOP sent
    // alone has argc 1 and gives -2 + 1 = -1, an end before the first key and so an empty result.
    auto n = static_cast<std::int64_t>(argc);
    // A negative last counts from the end of the request. BLPOP a b 0 has argc 4, so -2 becomes 2
    // and the keys are 1 and 2; with -1 the range runs to the last argument.
    std::int64_t last = ks.last < 0 ? ks.last + n : ks.last;
    // A step of zero or less would keep the loop below from ever finishing, so anything under 2 is
    // taken as 1. MSET k v k2 v2 with its step of 2 visits 1 and 3 and passes over the values.
    std::int64_t step = ks.step < 2 ? 1 : ks.step;
    std::int64_t first = ks.first;
    // A fixed last can lie past the end of a short request, hence the second limit in the loop:
    // COPY with only a source has argc 2 and gives just position 1, although its range says 1 to
    // 2.
    if (first < n && first <= last)
      for (std::int64_t i = first; i <= last && i < n; i += step)
        out.push_back(static_cast<std::size_t>(i));
  } else if (ks.kind == 2) {
    // The filter that lets finders answer with a fixed position without looking at the length:
    // DEBUG OBJECT with no key returns 2 while argc is 2, and it is dropped here. The function
    // pointer is called unchecked, so a custom spec must always carry one.
    for (auto i : ks.custom_fn(argv, argc))
      if (i < argc) out.push_back(i);
  }
  return out;
}

// Turns the flag bits of a row into the words shown to clients, in a fixed order that does not
// depend on the mask. The views point at string literals, so they stay valid after the row and the
// list are gone.
std::vector<std::string_view> CommandSpec::flag_names(const CommandSpec& row) {
  std::vector<std::string_view> out;
  if (row.has(CMD_WRITE)) out.push_back("write");
  if (row.has(CMD_READONLY)) out.push_back("readonly");
  if (row.has(CMD_ADMIN)) out.push_back("admin");
  if (row.has(CMD_FAST)) out.push_back("fast");
  if (row.has(CMD_PUBSUB)) out.push_back("pubsub");
  // Two different bits give the same word, and they are tested together so that a row with both
  // still lists it once. Split into two lines, such a row would report noscript twice.
  if (row.has(CMD_CONNECTION) || row.has(CMD_NOSCRIPT)) out.push_back("noscript");
  if (row.has(CMD_BLOCKING)) out.push_back("blocking");
  if (row.has(CMD_LOADING)) out.push_back("loading");
  if (row.has(CMD_MOVABLEKEYS)) out.push_back("movablekeys");
  // The word reported here differs from the flag's name, and acl_categories reports the same flag
  // as "dangerous". A change to which rows carry the bit therefore shows in both lists.
  if (row.has(CMD_DANGEROUS)) out.push_back("no_async_loading");
  return out;
}

// Derives the ACL categories from the flags and the group, so the table stores none of its own.
// The result has no duplicates and its order is that of the calls below, with write or read first
// if the row has either flag.
std::vector<std::string_view> CommandSpec::acl_categories(const CommandSpec& row) {
  // Indexed by the numeric value of CommandGroup, so the sixteen words must stay in the order of
  // its enumerators, which need not be the order of the groups in kTable. A new group needs a word
  // here as well, otherwise the lookup reads past the end of the array. The last two entries share
  // a word.
  static constexpr std::string_view kGroupCat[] = {
      "keyspace", "string", "hash", "list", "set", "sortedset", "stream", "bitmap",
      "hyperloglog", "geo", "pubsub", "transaction", "scripting", "connection", "admin", "admin"};
  std::vector<std::string_view> out;
  // Appends a category unless it is already in the list. The group word and the tests further down
  // can yield the same category, and this is what keeps it from being listed twice. The linear
  // search is enough for a list of a few words.
  auto add = [&](std::string_view c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  // Write wins: a row with both flags gets only "write". A row with neither, as a connection or
  // server command may be, gets no category from this step.
  if (row.has(CMD_WRITE))
    add("write");
  else if (row.has(CMD_READONLY))
    add("read");
  // Cast without a range check, so the row's group has to be one of the values that kGroupCat
  // covers.
  add(kGroupCat[static_cast<int>(row.group)]);
  // Exactly one of the two is added for every row, so a command without the fast flag counts as
  // slow and the list is never empty.
  add(row.has(CMD_FAST) ? "fast" : "slow");
  if (row.has(CMD_BLOCKING)) add("blocking");
  // Either flag is enough, and a row with both still gets the category once because they share one
  // call.
  if (row.has(CMD_ADMIN) || row.has(CMD_DANGEROUS)) add("dangerous");
  // Driven by the flag and not the group, so a row with the flag gets the category whatever group
  // it is in. Where the group word was already "pubsub", the call changes nothing.
  if (row.has(CMD_PUBSUB)) add("pubsub");
  // This test and the two after it go by the enumerator itself, not by its place in kGroupCat.
  // When the lookup has already supplied the word, add ignores the repeat.
  if (row.group == CommandGroup::Transaction) add("transaction");
  if (row.group == CommandGroup::Scripting) add("scripting");
  if (row.group == CommandGroup::Connection) add("connection");
  return out;
}

// Finds the subcommand words of a container command by an exact comparison, so the name has to be
// lower-case, as it is in a table row. The span points at a static array, so it stays valid and
// needs no freeing.
std::span<const std::string_view> CommandSpec::subcommands(std::string_view n) {
  if (n == "acl") return kAcl;
  if (n == "client") return kClient;
  if (n == "cluster") return kCluster;
  if (n == "command") return kCommand;
  if (n == "config") return kConfig;
  if (n == "debug") return kDebug;
  if (n == "function") return kFunction;
  if (n == "latency") return kLatency;
  if (n == "memory") return kMemory;
  if (n == "module") return kModule;
  if (n == "object") return kObject;
  if (n == "pubsub") return kPubsub;
  if (n == "script") return kScript;
  if (n == "slowlog") return kSlowlog;
  if (n == "xgroup") return kXgroup;
  if (n == "xinfo") return kXinfo;
  // A command without subcommands and a name that is no command at all both end in this empty
  // span, so a caller that needs to tell them apart has to look the name up with find.
  return {};
}

}  // namespace tarvik::cache
