// SORT and SORT_RO: the elements of a list, set or sorted set, ordered numerically or by bytes,
// optionally by weights read from other keys (BY), answered as themselves or through GET
// patterns, or stored as a list (STORE).

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

// A pattern names another key of the client's namespace by putting the element in place of
// its first '*', optionally followed by "->field" for a hash field; "#" is the element itself.
std::optional<Bytes> sort_lookup(CacheState& st, const CommandContext& ctx, const Bytes& pattern,
                                 const Bytes& element) {
  // Returned without any lookup, so GET # works for an element that names no key.
  if (pattern == "#") return element;
  if (pattern.empty()) return std::nullopt;
  std::string_view key_part = pattern;
  std::optional<std::string_view> field;
  // With the prefix "t:", pattern "w_*->score" and element "7" read field "score" of the hash at
  // "t:w_7". A pattern that starts with the arrow has no key part and finds nothing.
  if (pattern.size() >= 2) {
    auto arrow = pattern.find("->");
    if (arrow == 0) return std::nullopt;
    if (arrow != Bytes::npos) {
      key_part = std::string_view(pattern).substr(0, arrow);
      field = std::string_view(pattern).substr(arrow + 2);
    }
  }
  // Only the part before the arrow is searched, so a star inside the field name is not replaced
  // and "h->*" finds nothing.
  auto star = key_part.find('*');
  if (star == std::string_view::npos) return std::nullopt;
  Bytes key = ctx.key_prefix;
  key.append(key_part.substr(0, star)).append(element).append(key_part.substr(star + 1));
  const CacheValue* v = st.lookup_read(key, ctx.now_ms);
  if (!v) return std::nullopt;
  if (!field) {
    if (const Bytes* s = v->str()) return *s;
    return std::nullopt;
  }
  const HashData* h = v->hash();
  if (!h) return std::nullopt;
  Bytes name(*field);
  auto it = h->fields.find(name);
  if (it == h->fields.end()) return std::nullopt;
  // A hash field can expire apart from its key, and an expired one may still be in the map. It
  // counts as absent from the very millisecond of its expiry.
  if (auto e = h->expires.find(name); e != h->expires.end() && e->second <= ctx.now_ms) return std::nullopt;
  return it->second;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A weight as a number: trimmed text that reads fully as a float and is not NaN.
std::optional<double> weight_number(const Bytes& w) {
  if (!valid_utf8(w)) return std::nullopt;
  std::size_t b = 0, e = w.size();
  while (b < e && blank(w[b])) ++b;
  while (e > b && blank(w[e - 1])) --e;
  // Empty or blank text is not taken as 0; it is no number, which makes a numeric SORT fail.
  if (b == e) return std::nullopt;
  std::string text = w.substr(b, e - b);
  std::string lower = lower_ascii(text);
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // Hex floats and "nan" spellings are not numbers here.
  if (body.starts_with("0x") || body.starts_with("nan")) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12abc" ends after two of five
  // characters and is refused. Refusing NaN here also keeps the numeric comparison in sort_command
  // a valid ordering.
  if (end != text.c_str() + text.size() || std::isnan(d)) return std::nullopt;
  return d;
}

}  // namespace

// Works in stages: read the options, copy the elements, sort, cut by LIMIT, expand through GET,
// then answer or store. The key and the STORE destination are used as they stand in argv, while
// sort_lookup puts ctx.key_prefix before the keys it builds from BY and GET patterns.
CommandOutcome sort_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv) {
  const bool read_only = std::string_view(row.name) == "sort_ro";
  std::optional<Bytes> by;
  std::optional<std::pair<std::int64_t, std::int64_t>> limit;
  std::vector<Bytes> gets;
  bool desc = false, alpha = false;
  std::optional<Bytes> store;
  // A repeated option replaces the earlier one, except GET, which adds another output column. An
  // option lacking its arguments falls through to the syntax error, as does STORE under SORT_RO.
  for (std::size_t i = 2; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    const bool has_next = i + 1 < argv.size();
    if (w == "BY" && has_next) {
      by = argv[++i];
    } else if (w == "LIMIT" && i + 2 < argv.size()) {
      auto off = int_arg(argv[i + 1]), cnt = int_arg(argv[i + 2]);
      if (!off || !cnt) return not_integer_reply();
      limit = {*off, *cnt};
      i += 2;
    } else if (w == "GET" && has_next) {
      gets.push_back(argv[++i]);
    } else if (w == "ASC") {
      desc = false;
    } else if (w == "DESC") {
      desc = true;
    } else if (w == "ALPHA") {
      alpha = true;
    } else if (w == "STORE" && has_next && !read_only) {
      store = argv[++i];
    } else {
      return syntax_error_reply();
    }
  }
  // The elements are copied, so the lookups made later for BY and GET cannot disturb them and
  // STORE may overwrite the source key.
  std::vector<Bytes> elements;
  if (const CacheValue* v = st.lookup_read(argv[1], ctx.now_ms)) {
    if (const auto* l = v->list()) {
      elements.assign(l->begin(), l->end());
    } else if (const auto* s = v->set()) {
      elements.assign(s->begin(), s->end());
    } else if (const auto* z = v->zset()) {
      for (const auto& [score, member] : z->ordered()) elements.push_back(member);
    } else {
      return wrongtype_reply();
    }
  }
  // A BY pattern without a star would give each element the same key, so it means no sorting: the
  // elements keep the order in which they were loaded and no weight is read.
  const bool sorting = !(by && by->find('*') == Bytes::npos);
  if (sorting) {
    struct Item {
      Bytes element;
      std::optional<Bytes> weight;
      double number = 0;
    };
    std::vector<Item> items;
    items.reserve(elements.size());
    for (auto& e : elements) {
      // Without BY the element is its own weight.
      Item it{e, by ? sort_lookup(st, ctx, *by, e) : std::optional<Bytes>(e), 0};
      items.push_back(std::move(it));
    }
    if (!alpha) {
      for (auto& it : items) {
        // A missing weight keeps the number 0 and is no error. With weights a = 2, c = -1 and none
        // for b, the order is c, b, a.
        if (!it.weight) continue;
        auto n = weight_number(*it.weight);
        if (!n) return RespReply::error("ERR One or more scores can't be converted into double");
        it.number = *n;
      }
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.number != b.number) return a.number < b.number;
        // Equal weights fall back to byte order, so the reply does not depend on the hash order of
        // a set.
        return a.element < b.element;
      });
    } else {
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.weight != b.weight) return a.weight < b.weight;  // an absent weight sorts first
        return a.element < b.element;
      });
    }
    // Reversing the finished order also reverses the ties, so equal weights come out in descending
    // byte order.
    if (desc) std::reverse(items.begin(), items.end());
    elements.clear();
    for (auto& it : items) elements.push_back(std::move(it.element));
  }
  // LIMIT 1 2 over a b c d gives b c. A negative offset counts as 0 and a negative count keeps the
  // rest. The offset is compared with the size first, because erasing past the end would be
  // undefined.
  if (limit) {
    std::size_t offset = limit->first < 0 ? 0 : static_cast<std::size_t>(limit->first);
    if (offset >= elements.size()) {
      elements.clear();
    } else {
      elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(offset));
      if (limit->second >= 0 && static_cast<std::size_t>(limit->second) < elements.size())
        elements.resize(static_cast<std::size_t>(limit->second));
    }
  }
  std::vector<std::optional<Bytes>> output;
  if (gets.empty()) {
    for (auto& e : elements) output.emplace_back(std::move(e));
  } else {
    // Each element yields one entry per GET, in the order given: two elements with GET # GET n_*
    // make four entries. A failed lookup keeps its place as an empty optional, so the columns stay
    // aligned.
    for (const auto& e : elements)
      for (const auto& g : gets) output.push_back(sort_lookup(st, ctx, g, e));
  }
  if (!store) {
    std::vector<RespReply> out;
    out.reserve(output.size());
    for (auto& o : output) out.push_back(o ? RespReply::bulk(std::move(*o)) : RespReply::null_bulk());
    return RespReply::array(std::move(out));
  }
  // An empty result deletes the destination instead of storing an empty list.
  if (output.empty()) {
    st.del(*store, ctx.now_ms);
    return RespReply::integer_of(0);
  }
  List::Items list;
  // The stored list has no null entry, so a failed lookup becomes an empty string, where the
  // direct reply has a null.
  for (auto& o : output) list.push_back(o ? std::move(*o) : Bytes());
  const auto stored = static_cast<std::int64_t>(list.size());
  if (auto r = st.insert(*store, CacheValue{List(std::move(list))}, std::nullopt); !r) return to_reply(r.error());
  st.notify(EV_LIST, "sortstore", *store);
  return RespReply::integer_of(stored);
}

}  // namespace tarvik::cache
