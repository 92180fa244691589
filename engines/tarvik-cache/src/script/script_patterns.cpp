// The scripts' string patterns: a backtracking matcher over bytes with captures, anchors,
// quantifiers, balanced and frontier items and back-references, and string.find, string.match,
// string.gmatch and string.gsub over it.
//
// The interpreter raises errors with a long jump, which skips C++ destructors: the matcher keeps
// its state in plain structs, the match list of gsub lives in interpreter memory, and no object
// with a destructor is alive where an interpreter call may raise.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "script_run.hpp"

namespace tarvik::cache {

namespace {

constexpr int kMaxCaptures = 32;
// Bounds the native stack a hostile pattern can use; only nesting counts.
constexpr int kMaxDepth = 200;
// These two stand in Capture::len in place of a length. Both are negative, so a test for len < 0
// catches either.
constexpr std::int64_t kUnfinished = -1;
constexpr std::int64_t kPosition = -2;
// Results of the match functions; a value of 0 or more is the offset where the match ends. kFail
// makes a caller try its next alternative, while kError ends the whole search, since the retry
// loops go on for kFail alone. The numbers equal those of the capture marks, but the two sets are
// kept in different places.
constexpr std::int64_t kFail = -1;
constexpr std::int64_t kError = -2;

struct Capture {
  std::size_t start;
  std::int64_t len;  // bytes, or kUnfinished, or kPosition
};

// Both texts are borrowed: s and p must outlive the state. Entries of cap below level are the
// captures opened so far. error may point into error_buf of the same struct, so a copy of the
// state would still refer to the original's buffer.
struct MatchState {
  const unsigned char* s;
  std::size_t slen;
  const unsigned char* p;
  std::size_t plen;
  int level;
  int depth;
  Capture cap[kMaxCaptures];
  const char* error;
  char error_buf[48];
  // A pattern can backtrack for longer than any script may run, all inside one library call
  // where the step hook never comes: the matcher counts its own steps and looks at the run's
  // limits every so many.
  ScriptRun* run;
  // Not reset between start offsets or between the searches of one gsub, so many short attempts
  // add up to a look as well.
  std::uint32_t steps;
  bool stopped;
};

// Each entry to match_here is one step, so the run's limits are consulted once in 16384 entries.
constexpr std::uint32_t kStepsBetweenLooks = 1u << 14;

// Keeps the pointer and not a copy, so text must outlive the state; the callers pass literals.
std::int64_t fail_with(MatchState& ms, const char* text) {
  ms.error = text;
  return kError;
}

std::int64_t bad_capture_index(MatchState& ms, int digit) {
  std::snprintf(ms.error_buf, sizeof ms.error_buf, "invalid capture index %%%d", digit);
  ms.error = ms.error_buf;
  return kError;
}

// Setting bit 0x20 folds the class letter to lower case, and an upper-case letter negates the
// result at the end: "%d" accepts "7" and "%D" rejects it. Bytes that name no class stand for
// themselves, so "%." is a plain point. The ranges are spelled out in ASCII, so the locale has no
// influence.
bool class_match(unsigned char c, unsigned char cl) {
  bool in;
  switch (cl | 0x20) {
    case 'a': in = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); break;
    case 'c': in = c < 32 || c == 127; break;
    case 'd': in = c >= '0' && c <= '9'; break;
    case 'l': in = c >= 'a' && c <= 'z'; break;
    case 'p': in = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126); break;
    case 's': in = (c >= 9 && c <= 13) || c == 32; break;
    case 'u': in = c >= 'A' && c <= 'Z'; break;
    case 'w': in = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); break;
    case 'x': in = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); break;
    case 'z': in = c == 0; break;
    default: return cl == c;  // not a class letter: the byte itself
  }
  if (cl >= 'A' && cl <= 'Z') return !in;
  return in;
}

// The set from "[" at p to its closing "]" at ec.
bool set_match(const MatchState& ms, unsigned char c, std::size_t p, std::size_t ec) {
  // accept is the answer when a member matches, and its opposite is the answer when none does. For
  // "[^a-c]" it is false, so "b" hits the range and gives false, while "z" runs to the end and
  // gives true. The reads past p need no check, because item_end has already walked the set.
  bool accept = true;
  ++p;
  if (ms.p[p] == '^') {
    accept = false;
    ++p;
  }
  while (p < ec) {
    if (ms.p[p] == '%') {
      ++p;
      if (class_match(c, ms.p[p])) return accept;
      // A dash makes a range when a byte follows it before the closing bracket; in "[a-]" it is an
      // ordinary member.
      ++p;
    } else if (p + 2 < ec && ms.p[p + 1] == '-') {
      if (ms.p[p] <= c && c <= ms.p[p + 2]) return accept;
      p += 3;
    } else {
      if (ms.p[p] == c) return accept;
      ++p;
    }
  }
  return !accept;
}

// Where the single-byte item at p ends, or kError.
std::int64_t item_end(MatchState& ms, std::size_t p) {
  // The offset returned is where a quantifier would stand: for "%d+" it is 2. Matching calls this
  // before it looks at the item, and so the later reads of the byte after "%" or of the closing
  // "]" stay inside the pattern.
  if (ms.p[p] == '%') {
    if (p + 1 >= ms.plen) return fail_with(ms, "malformed pattern (ends with '%')");
    return static_cast<std::int64_t>(p + 2);
  }
  if (ms.p[p] == '[') {
    std::size_t q = p + 1;
    if (q < ms.plen && ms.p[q] == '^') ++q;
    // The first member is taken before looking for the end, so "[]]" holds a "]".
    for (;;) {
      if (q >= ms.plen) return fail_with(ms, "malformed pattern (missing ']')");
      unsigned char c = ms.p[q++];
      // The byte after "%" is skipped unseen, so the first bracket in "[%]]" does not close the
      // set.
      if (c == '%') {
        if (q >= ms.plen) return fail_with(ms, "malformed pattern (missing ']')");
        ++q;
      }
      if (q >= ms.plen) return fail_with(ms, "malformed pattern (missing ']')");
      if (ms.p[q] == ']') return static_cast<std::int64_t>(q + 1);
    }
  }
  return static_cast<std::int64_t>(p + 1);
}

// ep is the end found by item_end, so ep - 1 is the closing bracket of a set. At the end of the
// subject nothing matches, not even ".".
bool single_match(const MatchState& ms, std::size_t s, std::size_t p, std::size_t ep) {
  if (s >= ms.slen) return false;
  unsigned char c = ms.s[s];
  switch (ms.p[p]) {
    case '.': return true;
    case '%': return class_match(c, ms.p[p + 1]);
    case '[': return set_match(ms, c, p, ep - 1);
    default: return ms.p[p] == c;
  }
}

// Declared ahead because the helpers below and match_body call each other. Their recursion goes
// through here, which is where depth and steps are counted.
std::int64_t match_here(MatchState& ms, std::size_t s, std::size_t p);

// The rest of the pattern is matched from inside this call, so a failure can take the capture back
// before the caller tries another way. After success the captures stay in place for the caller to
// read.
std::int64_t start_capture(MatchState& ms, std::size_t s, std::size_t p, std::int64_t what) {
  if (ms.level >= kMaxCaptures) return fail_with(ms, "too many captures");
  ms.cap[ms.level] = {s, what};
  ++ms.level;
  std::int64_t r = match_here(ms, s, p);
  if (r == kFail) --ms.level;
  return r;
}

// Closes the innermost open capture, the last one still marked unfinished: in "((a)b)" the first
// ")" closes the second capture and the next one the first. If the rest fails the capture is
// opened again, since another attempt may close it elsewhere.
std::int64_t end_capture(MatchState& ms, std::size_t s, std::size_t p) {
  int open = -1;
  for (int i = ms.level - 1; i >= 0; --i)
    if (ms.cap[i].len == kUnfinished) {
      open = i;
      break;
    }
  if (open < 0) return fail_with(ms, "invalid pattern capture");
  ms.cap[open].len = static_cast<std::int64_t>(s - ms.cap[open].start);
  std::int64_t r = match_here(ms, s, p);
  if (r == kFail) ms.cap[open].len = kUnfinished;
  return r;
}

// Greedy: takes as many items as fit, then gives them back one at a time until the rest matches.
// For "a*ab" on "aaab", i starts at 3, the rest fails there, and it succeeds with i = 2. ep is the
// quantifier, so the rest begins at ep + 1. Each try returns before the next, so a long run of
// items does not add depth.
std::int64_t max_expand(MatchState& ms, std::size_t s, std::size_t p, std::size_t ep) {
  std::size_t i = 0;
  while (single_match(ms, s + i, p, ep)) ++i;
  for (;;) {
    std::int64_t r = match_here(ms, s + i, ep + 1);
    if (r != kFail) return r;
    if (i == 0) return kFail;
    --i;
  }
}

// The reverse order of max_expand: the rest is tried first and one more item is taken when it
// fails. So "<.->" on "<a><b>" stops at "<a>".
std::int64_t min_expand(MatchState& ms, std::size_t s, std::size_t p, std::size_t ep) {
  for (;;) {
    std::int64_t r = match_here(ms, s, ep + 1);
    if (r != kFail) return r;
    if (!single_match(ms, s, p, ep)) return kFail;
    ++s;
  }
}

// Matches the pattern from p at offset s. Plain items, "%b", "%f" and back-references advance s
// and p in this loop; captures and quantifiers recurse, because they may have to be undone. A long
// literal pattern therefore uses no depth.
std::int64_t match_body(MatchState& ms, std::size_t s, std::size_t p) {
  for (;;) {
    if (p == ms.plen) return static_cast<std::int64_t>(s);
    const unsigned char c = ms.p[p];
    if (c == '(') {
      if (p + 1 < ms.plen && ms.p[p + 1] == ')') return start_capture(ms, s, p + 2, kPosition);
      return start_capture(ms, s, p + 1, kUnfinished);
    }
    if (c == ')') return end_capture(ms, s, p + 1);
    // "$" is an anchor just as the pattern's last byte; elsewhere it falls through and is matched
    // as an ordinary byte.
    if (c == '$' && p + 1 == ms.plen) return s == ms.slen ? static_cast<std::int64_t>(s) : kFail;
    if (c == '%' && p + 1 < ms.plen) {
      const unsigned char next = ms.p[p + 1];
      if (next == 'b') {
        if (p + 3 >= ms.plen) return fail_with(ms, "missing arguments to '%b'");
        const unsigned char open = ms.p[p + 2], close = ms.p[p + 3];
        if (s >= ms.slen || ms.s[s] != open) return kFail;
        int depth = 1;
        std::size_t i = s + 1;
        for (; i < ms.slen; ++i) {
          // The closing byte is tested first, so a pair of equal bytes, such as two quotes, ends
          // at the next one instead of nesting. For "%b()" on "(a(b)c)d" the depth goes 1, 2, 1, 0
          // and the match ends at offset 7.
          if (ms.s[i] == close) {
            if (--depth == 0) break;
          } else if (ms.s[i] == open) {
            ++depth;
          }
        }
        if (i >= ms.slen) return kFail;
        s = i + 1;
        p += 4;
        continue;
      }
      if (next == 'f') {
        p += 2;
        if (p >= ms.plen || ms.p[p] != '[') return fail_with(ms, "missing '[' after '%f' in pattern");
        std::int64_t ep = item_end(ms, p);
        if (ep == kError) return kError;
        // A frontier consumes nothing: it holds where the byte before is outside the set and the
        // current one inside. Both edges of the subject count as a zero byte, so "%f[%w]" can hold
        // at offset 0 and "%f[%W]" at the end.
        const unsigned char prev = s == 0 ? 0 : ms.s[s - 1];
        const unsigned char cur = s < ms.slen ? ms.s[s] : 0;
        const auto close = static_cast<std::size_t>(ep - 1);
        if (set_match(ms, prev, p, close) || !set_match(ms, cur, p, close)) return kFail;
        p = static_cast<std::size_t>(ep);
        continue;
      }
      if (next >= '0' && next <= '9') {
        const int d = next - '0';
        const int k = d - 1;
        // Refers to a capture that is already closed and has a length: a negative one is still
        // open or is a position. "%0" is refused as well.
        if (d == 0 || k >= ms.level || ms.cap[k].len < 0) return bad_capture_index(ms, d);
        const auto len = static_cast<std::size_t>(ms.cap[k].len);
        // The remaining length is compared first so that memcmp stays inside the subject. "(%a)%1"
        // finds "ll" in "hello" this way.
        if (ms.slen - s < len || std::memcmp(ms.s + ms.cap[k].start, ms.s + s, len) != 0) return kFail;
        s += len;
        p += 2;
        continue;
      }
    }
    std::int64_t ep_or_error = item_end(ms, p);
    if (ep_or_error == kError) return kError;
    const auto ep = static_cast<std::size_t>(ep_or_error);
    const bool m = single_match(ms, s, p, ep);
    const unsigned char q = ep < ms.plen ? ms.p[ep] : 0;
    if (ep < ms.plen && q == '?') {
      // The item is tried as present first. When that fails, the case without it goes on in this
      // loop and needs no recursion.
      if (m) {
        std::int64_t r = match_here(ms, s + 1, ep + 1);
        if (r != kFail) return r;
      }
      p = ep + 1;
      continue;
    }
    // The first item is required and already matched by m, so the rest of "+" is handled like "*"
    // from the next byte.
    if (ep < ms.plen && q == '+') return m ? max_expand(ms, s + 1, p, ep) : kFail;
    if (ep < ms.plen && q == '*') return max_expand(ms, s, p, ep);
    if (ep < ms.plen && q == '-') return min_expand(ms, s, p, ep);
    if (!m) return kFail;
    ++s;
    p = ep;
  }
}

// Guards each recursive step. The depth test comes before the increment, so depth is balanced on
// every return. A stop is reported as kError, which unwinds the whole search without trying
// further alternatives; stopped lets the caller raise it as a stop and not as a fault of the
// pattern.
std::int64_t match_here(MatchState& ms, std::size_t s, std::size_t p) {
  if (ms.depth >= kMaxDepth) return fail_with(ms, "pattern too complex");
  if (++ms.steps == kStepsBetweenLooks) {
    ms.steps = 0;
    if (ms.run && ms.run->should_stop()) {
      ms.stopped = true;
      return fail_with(ms, "script stopped");
    }
  }
  ++ms.depth;
  std::int64_t r = match_body(ms, s, p);
  --ms.depth;
  return r;
}

enum class Search { Error, None, Found };

// One search from init (0 <= init <= length): the match's bounds and, in ms, its captures.
Search pattern_search(MatchState& ms, std::size_t init, std::size_t& start, std::size_t& end) {
  // The anchor binds to init and not to the subject's first byte: "^b" searched in "ab" from
  // offset 1 matches.
  const bool anchored = ms.plen > 0 && ms.p[0] == '^';
  const std::size_t p0 = anchored ? 1 : 0;
  std::size_t s = init;
  for (;;) {
    // Each start offset begins with no captures; after a find, level is the number of captures to
    // read.
    ms.level = 0;
    ms.depth = 0;
    std::int64_t r = match_here(ms, s, p0);
    if (r == kError) return Search::Error;
    if (r >= 0) {
      start = s;
      end = static_cast<std::size_t>(r);
      return Search::Found;
    }
    // The test comes after the attempt, so the offset just past the last byte is tried too; an
    // empty pattern or "$" can match there.
    if (anchored || s >= ms.slen) return Search::None;
    ++s;
  }
}

// Must run before the first search, as the struct has no initial values of its own. cap is left
// unset, because level 0 says that none of it may be read. One call serves several searches over
// the same subject and pattern.
void init_state(lua_State* L, MatchState& ms, const char* s, std::size_t slen, const char* p, std::size_t plen) {
  ms.s = reinterpret_cast<const unsigned char*>(s);
  ms.slen = slen;
  ms.p = reinterpret_cast<const unsigned char*>(p);
  ms.plen = plen;
  ms.level = 0;
  ms.depth = 0;
  ms.error = nullptr;
  ms.run = script_run_of(L);
  ms.steps = 0;
  ms.stopped = false;
}

// Capture i of the last match: a position as its integer, any other capture as its bytes (an
// unfinished one as the empty string at its start).
void push_capture(lua_State* L, const MatchState& ms, int i) {
  const Capture& c = ms.cap[i];
  if (c.len == kPosition) {
    // Offsets count from 0 inside the matcher, positions in scripts from 1.
    lua_pushinteger(L, static_cast<lua_Integer>(c.start + 1));
    return;
  }
  const std::size_t len = c.len == kUnfinished ? 0 : static_cast<std::size_t>(c.len);
  lua_pushlstring(L, reinterpret_cast<const char*>(ms.s) + c.start, len);
}

// The captures, or (with whole set and no captures) the whole match; answers the count.
int push_values(lua_State* L, const MatchState& ms, std::size_t start, std::size_t end, bool whole) {
  // string.find passes whole as false, because it has already returned the bounds of the match.
  if (ms.level == 0) {
    if (!whole) return 0;
    lua_pushlstring(L, reinterpret_cast<const char*>(ms.s) + start, end - start);
    return 1;
  }
  // The interpreter guarantees a C function 20 free slots, and there may be 32 captures.
  luaL_checkstack(L, ms.level, "too many captures");
  for (int i = 0; i < ms.level; ++i) push_capture(L, ms, i);
  return ms.level;
}

// lua_pushstring copies the text, which matters because it may lie in a MatchState on the very
// stack frames the long jump discards.
[[noreturn]] void raise_text(lua_State* L, const char* text) {
  lua_pushstring(L, text);
  lua_error(L);
  __builtin_unreachable();
}

[[noreturn]] void raise_match_error(lua_State* L, const MatchState& ms) {
  // Looked at first: a stopped search also sets an error text, which must not reach the script as
  // a pattern error.
  if (ms.stopped) raise_script_stop(L);
  raise_text(L, ms.error);
}

// Subject and pattern as text, pushed at the stack top; their bytes stay valid while they are.
void read_subject_and_pattern(lua_State* L, const char* name, const char** s, std::size_t* slen, const char** p,
                              std::size_t* plen) {
  // Each successful call leaves one value on top, so the subject ends up at -2 and the pattern at
  // -1. Callers must keep both on the stack while they use the pointers.
  if (!script_arg_string(L, 1, name)) lua_error(L);
  if (!script_arg_string(L, 2, name)) lua_error(L);
  *s = lua_tolstring(L, -2, slen);
  *p = lua_tolstring(L, -1, plen);
}

// The start offset of init for find and match; false when it lies beyond the subject.
bool start_offset(lua_State* L, const char* name, std::size_t slen, std::size_t& out) {
  std::int64_t init = 1;
  if (!lua_isnoneornil(L, 3) && !script_arg_integer(L, 3, name, init)) lua_error(L);
  const auto len = static_cast<std::int64_t>(slen);
  // For a subject of 5 bytes, 2 gives offset 1, -2 gives 3, and both 0 and -9 give 0. 6 gives 5,
  // where an empty match is still possible, and 7 lies beyond the subject.
  std::int64_t off = init > 0 ? init - 1 : init == 0 ? 0 : (init < -len ? 0 : len + init);
  if (off > len) return false;
  out = static_cast<std::size_t>(off);
  return true;
}

int find_or_match(lua_State* L, bool find) {
  const char* name = find ? "find" : "match";
  // Missing arguments become nils, so the values pushed below never pass for arguments.
  lua_settop(L, find ? 4 : 3);
  const bool plain_asked = find && lua_toboolean(L, 4);
  const char *s, *p;
  std::size_t slen, plen;
  read_subject_and_pattern(L, name, &s, &slen, &p, &plen);
  std::size_t init = 0;
  if (!start_offset(L, name, slen, init)) {
    lua_pushnil(L);
    return 1;
  }
  bool special = false;
  // The length 10 leaves out the literal's own terminating zero, so a zero byte in the pattern
  // does not count as special.
  for (std::size_t i = 0; i < plen && !special; ++i) special = std::memchr("^$*+?.([%-", p[i], 10) != nullptr;
  if (find && (plain_asked || !special)) {
    // An empty pattern is found at init without a search.
    const void* at = plen == 0 ? s + init : memmem(s + init, slen - init, p, plen);
    if (!at) {
      lua_pushnil(L);
      return 1;
    }
    const auto k = static_cast<std::size_t>(static_cast<const char*>(at) - s);
    lua_pushinteger(L, static_cast<lua_Integer>(k + 1));
    // The last position counted from 1 equals the end offset counted from 0: 3 bytes found at
    // offset 2 give 3 and 5. An empty pattern at offset 0 gives 1 and 0.
    lua_pushinteger(L, static_cast<lua_Integer>(k + plen));
    return 2;
  }
  MatchState ms;
  init_state(L, ms, s, slen, p, plen);
  std::size_t start = 0, end = 0;
  switch (pattern_search(ms, init, start, end)) {
    // Does not return, so control cannot fall into the next case.
    case Search::Error: raise_match_error(L, ms);
    case Search::None: lua_pushnil(L); return 1;
    case Search::Found: break;
  }
  if (!find) return push_values(L, ms, start, end, true);
  lua_pushinteger(L, static_cast<lua_Integer>(start + 1));
  lua_pushinteger(L, static_cast<lua_Integer>(end));
  return 2 + push_values(L, ms, start, end, false);
}

int string_find(lua_State* L) { return find_or_match(L, true); }
int string_match(lua_State* L) { return find_or_match(L, false); }

// The iterator's state is in its upvalues: subject, pattern and the offset where the next search
// starts. They also keep the two strings alive between calls, so the pointers read here hold.
int gmatch_step(lua_State* L) {
  std::size_t slen, plen;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &slen);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &plen);
  const lua_Integer pos = lua_tointeger(L, lua_upvalueindex(3));
  if (pos > static_cast<lua_Integer>(slen)) {
    lua_pushnil(L);
    return 1;
  }
  MatchState ms;
  init_state(L, ms, s, slen, p, plen);
  std::size_t start = 0, end = 0;
  switch (pattern_search(ms, static_cast<std::size_t>(pos), start, end)) {
    case Search::Error: raise_match_error(L, ms);
    case Search::None:
      // Moves the offset past the end, so a further call answers nil without searching again.
      lua_pushinteger(L, static_cast<lua_Integer>(slen + 1));
      lua_replace(L, lua_upvalueindex(3));
      lua_pushnil(L);
      return 1;
    case Search::Found: break;
  }
  // An empty match moves on by one byte, or the next call would find it again. "x*" on "ab"
  // matches at offsets 0, 1 and 2; the stored offset is then 3 and the iteration ends.
  lua_pushinteger(L, static_cast<lua_Integer>(end == start ? end + 1 : end));
  lua_replace(L, lua_upvalueindex(3));
  return push_values(L, ms, start, end, true);
}

int string_gmatch(lua_State* L) {
  const char *s, *p;
  std::size_t slen, plen;
  lua_settop(L, 2);
  read_subject_and_pattern(L, "gmatch", &s, &slen, &p, &plen);
  lua_pushinteger(L, 0);
  // Takes the three values on top as upvalues: the subject and pattern pushed by
  // read_subject_and_pattern, then the start offset 0.
  lua_pushcclosure(L, gmatch_step, 3);
  return 1;
}

// --- gsub: the matches are found first, kept in interpreter memory, then replaced ---

// A growable array of 64-bit words in a userdata at a fixed stack slot. Per match: start, end,
// the capture count, then start and length of each capture.
struct MatchList {
  // The stack slot keeps the userdata from being collected, and words points into it. Because the
  // interpreter owns the memory, an error raised at any point leaks nothing.
  lua_State* L;
  int slot;
  std::uint64_t* words;
  std::size_t used;
  std::size_t cap;

  // May move the array, so pointers into words must not be held across a call. When full it
  // doubles: the new block is made while the old one still sits in its slot, the words are copied,
  // and then the new block takes the slot over. cap must start above 0 for the doubling to work.
  void push(std::uint64_t w) {
    if (used == cap) {
      std::size_t bigger = cap * 2;
      auto* fresh = static_cast<std::uint64_t*>(lua_newuserdatauv(L, bigger * sizeof(std::uint64_t), 0));
      std::memcpy(fresh, words, used * sizeof(std::uint64_t));
      lua_replace(L, slot);
      words = fresh;
      cap = bigger;
    }
    words[used++] = w;
  }
};

// Capture i of a recorded match, pushed as a value (whole match for i 0 without captures).
void push_recorded(lua_State* L, const char* s, const std::uint64_t* m, int i) {
  // m points at the match's first word. With two captures the words are start, end, 2, then start
  // and length of each, so capture 1 is at m[5] and m[6].
  const std::uint64_t count = m[2];
  if (count == 0) {
    lua_pushlstring(L, s + m[0], static_cast<std::size_t>(m[1] - m[0]));
    return;
  }
  const std::uint64_t start = m[3 + 2 * i];
  // The negative marks were stored as unsigned words; the cast back restores them for the
  // comparisons below.
  const auto len = static_cast<std::int64_t>(m[4 + 2 * i]);
  if (len == kPosition)
    lua_pushinteger(L, static_cast<lua_Integer>(start + 1));
  else
    lua_pushlstring(L, s + start, len == kUnfinished ? 0 : static_cast<std::size_t>(len));
}

// Since the search is complete before the first replacement, a pattern error is raised before any
// script function is called, and that function cannot disturb a search in progress.
int string_gsub(lua_State* L) {
  const char *s, *p;
  std::size_t slen, plen;
  // Fixes the replacement at slot 3 and the limit at slot 4, whatever the script passed.
  lua_settop(L, 4);
  read_subject_and_pattern(L, "gsub", &s, &slen, &p, &plen);
  std::int64_t limit = INT64_MAX;
  if (!lua_isnoneornil(L, 4) && !script_arg_integer(L, 4, "gsub", limit)) lua_error(L);

  MatchList list{L, 0, nullptr, 0, 64};
  list.words = static_cast<std::uint64_t*>(lua_newuserdatauv(L, list.cap * sizeof(std::uint64_t), 0));
  list.slot = lua_gettop(L);
  std::int64_t found = 0;
  const bool anchored = plen > 0 && p[0] == '^';
  MatchState ms;
  init_state(L, ms, s, slen, p, plen);
  // A limit below 1 finds nothing, and the subject comes back unchanged with a count of 0. pos may
  // equal slen, so an empty match at the end counts: an empty pattern on "abc" with "-" gives
  // "-a-b-c-" and 4.
  for (std::size_t pos = 0; limit >= 1 && pos <= slen && found < limit;) {
    std::size_t start = 0, end = 0;
    Search r = pattern_search(ms, pos, start, end);
    if (r == Search::Error) raise_match_error(L, ms);
    if (r == Search::None) break;
    ++found;
    list.push(start);
    list.push(end);
    list.push(static_cast<std::uint64_t>(ms.level));
    for (int i = 0; i < ms.level; ++i) {
      list.push(ms.cap[i].start);
      list.push(static_cast<std::uint64_t>(ms.cap[i].len));
    }
    if (anchored) break;
    // Past an empty match by one byte, otherwise the loop would find it forever. The byte stepped
    // over is not lost: the replacement pass copies it as text between matches.
    pos = end == start ? end + 1 : end;
  }

  const int kind = lua_type(L, 3);
  if (kind != LUA_TSTRING && kind != LUA_TNUMBER && kind != LUA_TTABLE && kind != LUA_TFUNCTION) {
    lua_pushfstring(L, "bad argument #3 to 'gsub' (string/function/table expected, got %s)",
                    script_type_name(L, 3));
    return lua_error(L);
  }
  // The template of a string or number replacement, as text.
  const char* tpl = nullptr;
  std::size_t tlen = 0;
  if (kind == LUA_TSTRING || kind == LUA_TNUMBER) {
    if (!script_arg_string(L, 3, "gsub")) return lua_error(L);
    // Points into the converted value on top of the stack, which therefore stays below the buffer
    // until the function returns.
    tpl = lua_tolstring(L, -1, &tlen);
  }

  luaL_Buffer b;
  luaL_buffinit(L, &b);
  std::size_t copied = 0, at = 0;
  for (std::int64_t n = 0; n < found; ++n) {
    const std::uint64_t* m = list.words + at;
    const auto count = static_cast<int>(m[2]);
    at += 3 + 2 * static_cast<std::size_t>(count);
    const auto start = static_cast<std::size_t>(m[0]), end = static_cast<std::size_t>(m[1]);
    // The text between the previous match and this one. A search starts at or after the previous
    // end, so start is never below copied and the difference cannot wrap.
    luaL_addlstring(&b, s + copied, start - copied);
    copied = end;
    if (tpl) {
      // Without captures "%1" stands for the whole match, so one value is available; "%2" then
      // raises.
      const int values = count == 0 ? 1 : count;
      for (std::size_t i = 0; i < tlen; ++i) {
        // A "%" that ends the template has nothing to introduce and is copied as it is.
        if (tpl[i] != '%' || i + 1 == tlen) {
          luaL_addchar(&b, tpl[i]);
          continue;
        }
        const char d = tpl[++i];
        if (d == '%') {
          luaL_addchar(&b, '%');
        } else if (d == '0') {
          luaL_addlstring(&b, s + start, end - start);
        } else if (d >= '1' && d <= '9') {
          if (d - '0' > values) {
            lua_pushfstring(L, "invalid capture index %%%d", d - '0');
            return lua_error(L);
          }
          push_recorded(L, s, m, d - '1');
          luaL_addvalue(&b);
        } else {
          lua_pushliteral(L, "invalid use of '%' in replacement string");
          return lua_error(L);
        }
      }
      continue;
    }
    if (kind == LUA_TTABLE) {
      // The key is the first capture, or the whole match without captures. The raw lookup replaces
      // it on the stack with the value and runs no metamethods.
      push_recorded(L, s, m, 0);
      lua_rawget(L, 3);
    } else {
      lua_pushvalue(L, 3);
      const int args = count == 0 ? 1 : count;
      luaL_checkstack(L, args, "too many captures");
      for (int i = 0; i < args; ++i) push_recorded(L, s, m, i);
      lua_call(L, args, 1);
      // list.words may not move meanwhile: nothing is added to the list after the search.
    }
    // nil or false keeps the matched text. The value is popped first, because the buffer expects
    // the stack as it left it when text is added.
    if (!lua_toboolean(L, -1)) {
      lua_pop(L, 1);
      luaL_addlstring(&b, s + start, end - start);
    } else if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
      // Floats are written by format_script_number, as string.format does, while integers are left
      // to luaL_addvalue. The inner block ends the std::string before the next call that may
      // raise.
      if (lua_type(L, -1) == LUA_TNUMBER && !lua_isinteger(L, -1)) {
        char buf[64];
        {
          std::string text = format_script_number(lua_tonumber(L, -1));
          std::snprintf(buf, sizeof buf, "%s", text.c_str());
        }
        lua_pop(L, 1);
        lua_pushstring(L, buf);
      }
      luaL_addvalue(&b);
    } else {
      lua_pushliteral(L, "invalid replacement value (a table)");
      return lua_error(L);
    }
  }
  // What follows the last match, or the whole subject when nothing was found.
  luaL_addlstring(&b, s + copied, slen - copied);
  luaL_pushresult(&b);
  lua_pushinteger(L, static_cast<lua_Integer>(found));
  return 2;
}

// Expects the table on top of the stack and leaves it there.
void set_field(lua_State* L, const char* name, lua_CFunction f) {
  lua_pushcfunction(L, f);
  lua_setfield(L, -2, name);
}

}  // namespace

// The caller must have the table that receives the functions on top of the stack; entries of the
// same names are replaced.
void install_script_patterns(lua_State* L) {
  set_field(L, "find", string_find);
  set_field(L, "match", string_match);
  set_field(L, "gmatch", string_gmatch);
  set_field(L, "gsub", string_gsub);
}

}  // namespace tarvik::cache
