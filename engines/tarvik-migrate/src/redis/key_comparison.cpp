/*
 * Compares two keyspaces key by key and either records the differences or, when repairing,
 * rewrites the target to match the reference. A first walk scans the reference, dumps each batch
 * from both sides and reads a differing key a second time before it counts. A second walk scans
 * the target for keys the reference does not hold, leaving out those the first walk already took.
 * Both walks add to one result; a failed scan, dump or write returns the error in its place, while
 * repairs already written stay in the target.
 */
#include "redis/key_comparison.hpp"

#include <cstdlib>
#include <set>

namespace tarvik::inline migrate {

void KeyComparison::note(std::string_view key, std::string_view finding) {
  ++check.mismatched;
  if (check.examples.size() < 10) check.examples.push_back(quoted_key(key) + " " + std::string(finding));
}

// Idle time keeps growing between two dumps taken at different moments, so it is zeroed before
// streams are compared. The dump is taken by value: the caller's own keeps its times.
StreamDump stream_for_comparison(StreamDump s) {
  for (auto& g : s.groups)
    for (auto& p : g.pending) p.idle_ms = 0;
  return s;
}

namespace {

std::optional<double> score_value(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text has to be a number: "1.5x" stops the parse at the "x" and yields no value.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Two servers write the same double in different texts (1e-05, 1.0000000000000001e-05): a
// score is the number, so texts that parse to the same double are equal.
bool zsets_equal(const DumpZSet& a, const DumpZSet& b) {
  if (a.pairs.size() != b.pairs.size()) return false;
  for (std::size_t i = 0; i < a.pairs.size(); ++i) {
    if (a.pairs[i].first != b.pairs[i].first) return false;
    // Identical texts are equal without parsing, even where they hold no number.
    if (a.pairs[i].second == b.pairs[i].second) continue;
    const auto x = score_value(a.pairs[i].second);
    const auto y = score_value(b.pairs[i].second);
    if (!x || !y || *x != *y) return false;
  }
  return true;
}

}  // namespace

bool dumps_equal(const KeyDump& a, const KeyDump& b, std::int64_t tolerance_ms) {
  if (a.expires_at.has_value() != b.expires_at.has_value()) return false;
  if (a.expires_at) {
    const std::int64_t d = *a.expires_at - *b.expires_at;
    // The tolerance is inclusive: at 1000 ms, expiries of 5000 and 6000 match, 5000 and 6001 do
    // not.
    if ((d < 0 ? -d : d) > tolerance_ms) return false;
  }
  const auto* sa = std::get_if<DumpStream>(&a.value);
  const auto* sb = std::get_if<DumpStream>(&b.value);
  if (sa && sb) return stream_for_comparison(sa->stream) == stream_for_comparison(sb->stream);
  const auto* za = std::get_if<DumpZSet>(&a.value);
  const auto* zb = std::get_if<DumpZSet>(&b.value);
  if (za && zb) return zsets_equal(*za, *zb);
  // Values of two different types also end here, and variants holding different alternatives are
  // unequal.
  return a.value == b.value;
}

std::expected<KeyComparison, std::string> compare_keyspaces(KeySide& reference, KeySide& target, std::string name,
                                                            bool repair, std::int64_t tolerance_ms,
                                                            const std::atomic<bool>& cancel) {
  KeyComparison cmp;
  cmp.check.name = std::move(name);
  std::set<RedisBytes> seen;

  auto finding = [&](const RedisBytes& key, std::string_view text,
                     const std::optional<KeyDump>& fix) -> std::expected<void, std::string> {
    if (!repair) {
      cmp.note(key, text);
      return {};
    }
    if (auto w = target.write_key(key, fix); !w) return std::unexpected(w.error());
    ++cmp.repaired;
    return {};
  };

  ScanState walk;
  while (!walk.done) {
    if (cancel) return std::unexpected("cancelled");
    auto batch = reference.scan_step(walk);
    if (!batch) return std::unexpected(batch.error());
    std::vector<RedisBytes> taken;
    // A scan may return a key more than once; only its first appearance is compared and counted.
    // The set copies the key before it is moved out.
    for (auto& k : *batch)
      if (seen.insert(k).second) taken.push_back(std::move(k));
    if (taken.empty()) continue;
    auto refs = reference.dump_batch(taken);
    if (!refs) return std::unexpected(refs.error());
    auto tgts = target.dump_batch(taken);
    if (!tgts) return std::unexpected(tgts.error());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const auto& r = (*refs)[i];
      const auto& t = (*tgts)[i];
      if (!r) continue;
      ++cmp.check.sourceRows;
      ++cmp.check.compared;
      if (t && dumps_equal(*r, *t, tolerance_ms)) continue;
      // Noted even when repairing, since a module's value is not copied.
      if (const auto* m = std::get_if<DumpModule>(&r->value)) {
        cmp.note(taken[i], "is a " + m->type + " (module type, not copied)");
        continue;
      }
      // The two dumps were read one after the other, so a key written in between looks different.
      // Only a difference that survives this fresh read counts. If the reference has lost the key
      // by now, R is empty and a repair deletes it from the target.
      auto r2 = reference.dump_batch({taken[i]});
      if (!r2) return std::unexpected(r2.error());
      auto t2 = target.dump_batch({taken[i]});
      if (!t2) return std::unexpected(t2.error());
      const auto& R = (*r2)[0];
      const auto& T = (*t2)[0];
      std::string_view text;
      if (R && !T) text = "is missing";
      else if (R && T && !dumps_equal(*R, *T, tolerance_ms)) text = "differs";
      else if (!R && T) text = "differs";
      else continue;
      if (auto f = finding(taken[i], text, R); !f) return std::unexpected(f.error());
    }
  }

  ScanState back;
  while (!back.done) {
    auto batch = target.scan_step(back);
    if (!batch) return std::unexpected(batch.error());
    if (batch->empty()) continue;
    cmp.check.targetRows += static_cast<std::int64_t>(batch->size());
    auto exist = reference.keys_exist(*batch);
    if (!exist) return std::unexpected(exist.error());
    std::vector<RedisBytes> only_here;
    for (std::size_t i = 0; i < batch->size(); ++i)
      if (!(*exist)[i] && !seen.contains((*batch)[i])) only_here.push_back((*batch)[i]);
    if (only_here.empty()) continue;
    if (!repair) {
      for (const auto& k : only_here) cmp.note(k, "exists only on one side");
      continue;
    }
    // A key of a type the copy never carries (a module's) has no counterpart by nature: it is
    // left where it is, never deleted for being absent on the other side.
    auto dumps = target.dump_batch(only_here);
    if (!dumps) return std::unexpected(dumps.error());
    for (std::size_t i = 0; i < only_here.size(); ++i) {
      const auto& d = (*dumps)[i];
      if (d && std::holds_alternative<DumpModule>(d->value)) continue;
      if (auto w = target.write_key(only_here[i], std::nullopt); !w) return std::unexpected(w.error());
      ++cmp.repaired;
      // The batch was counted whole above: of 5 keys with 2 deleted, 3 remain counted.
      --cmp.check.targetRows;
    }
  }
  return cmp;
}

}  // namespace tarvik::migrate
