/*
 * Presents one key-value transaction over several back ends and adds value sealing, sequences and
 * savepoints on top. mode_ holds the back end: a store writer, a store reader, or an overlay that
 * records writes above a reader. Row calls seal or open values and pass through tree calls that
 * dispatch on mode_ and turn store errors into SQL errors. Write methods first run a refusal
 * check, which is also what lets their last branch assume a pre-execution overlay. commit, abort
 * and take_spread_writes empty mode_, and reads or writes after that end in an internal fault.
 */
#include "tarvik-storage/storage_tx.hpp"

#include "vellistor/tree_build.hpp"

#include <charconv>

#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/sequence_blocks.hpp"
#include "tarvik-storage/spread_overlay.hpp"
#include "tarvik-storage/write_set_overlay.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

using vellistor::KeyBound;

// The key is read only for the two bounded kinds; Unbounded leaves the switch for the shared
// return.
KeyBound to_store(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: return KeyBound::included(b.key);
    case Bound::Kind::Excluded: return KeyBound::excluded(b.key);
    case Bound::Kind::Unbounded: break;
  }
  return KeyBound::unbounded();
}

// Ordered visit of a page-store transaction (reader or writer); fn returns false to stop.
template <class Txn>
SqlResult<void> visit_store(Txn& txn, const std::string& tree, const KeyBound& lo,
                            const KeyBound& hi, bool reverse,
                            std::optional<std::string> prefix,
                            const std::function<bool(const std::string&, const std::string&)>& fn) {
  // The two callbacks use opposite answers: fn returns true to go on, while the store's scan takes
  // true as the signal to stop, hence the negations. A value that is not inline has to be fetched
  // with read_value first.
  auto r = txn.scan(
      tree, lo, hi,
      [&](vellistor::BytesView key, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
        if (ref.is_inline()) return !fn(std::string(key), std::string(ref.bytes));
        auto v = txn.read_value(ref);
        if (!v) return std::unexpected(v.error());
        return !fn(std::string(key), *v);
      },
      {.prefix = std::move(prefix), .reverse = reverse});
  if (!r) return std::unexpected(sql_error_from_store(r.error()));
  return {};
}

// The store's own scan, handing the visitor views into the page where the value lies inline
// and copying only values that overflow their page or must be opened.
template <class Txn>
SqlResult<void> visit_data_views(Txn& txn, const KeyBound& lo, const KeyBound& hi,
                                 std::optional<std::string> prefix, const ValueCipher* cipher,
                                 const StorageTx::DataVisitor& fn, bool reverse = false) {
  // Holds an SQL error raised inside the scan callback, which can itself return only store errors.
  std::optional<SqlError> failed;
  auto r = txn.scan(
      "data", lo, hi,
      [&](vellistor::BytesView key, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
        // Backs value when the bytes are not inline or had to be opened. It lives for one entry,
        // so a visitor that wants a value after its call returns must copy it.
        std::string held;
        std::string_view value = ref.bytes;
        if (!ref.is_inline()) {
          auto v = txn.read_value(ref);
          if (!v) return std::unexpected(v.error());
          held = std::move(*v);
          value = held;
        }
        // The key takes part in opening as associated data, so a value opens only under the key it
        // was sealed for.
        if (cipher && data_key_is_sealed(key)) {
          auto opened = cipher->open(value, key);
          if (!opened) {
            failed = std::move(opened.error());
            return true;
          }
          held = std::move(*opened);
          value = held;
        }
        auto go = fn(key, value);
        if (!go) {
          failed = std::move(go.error());
          return true;
        }
        return !*go;
      },
      {.prefix = std::move(prefix), .reverse = reverse});
  // A stop caused by a failed open or visitor looks like an ordinary early stop in r, so without
  // this test a partial visit would be reported as complete.
  if (failed) return std::unexpected(std::move(*failed));
  if (!r) return std::unexpected(sql_error_from_store(r.error()));
  return {};
}

// Lets the store count the entries between the bounds, so no value is fetched or opened here.
template <class Txn>
SqlResult<std::uint64_t> count_store(Txn& txn, const std::string& tree, const KeyRange& range) {
  auto n = txn.count(tree, to_store(range.start), to_store(range.end));
  if (!n) return std::unexpected(sql_error_from_store(n.error()));
  return *n;
}

// Text that is empty, has trailing characters or does not fit in 64 bits gives 0: "42" and "+42"
// give 42, while "42x" gives 0 because parsing stops before the end.
std::int64_t parse_sequence_text(const std::string& text) {
  // Sequences are ASCII digits with an optional sign; anything else reads as 0.
  std::int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // std::from_chars accepts a minus sign but not a plus sign, so the plus is stepped over by hand.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return 0;
  return v;
}

// Returned in place of adding one to INT64_MAX, which would be signed overflow.
SqlError exhausted(const std::string& name) {
  return SqlError{sqlstate::numeric_value_out_of_range, "sequence " + name + " is exhausted"};
}

}  // namespace

// Damage, oversize and read-only refusals get SQLSTATEs of their own so that a client can tell
// them apart; the remaining kinds become an I/O error that keeps the store's message.
SqlError sql_error_from_store(const vellistor::StoreError& e) {
  using K = vellistor::StoreErrorKind;
  switch (e.kind) {
    case K::Damaged:
      return SqlError{sqlstate::data_corrupted, "the data file is damaged (" + e.message + "); restore it from a backup"};
    case K::TooLarge:
      return SqlError{sqlstate::program_limit_exceeded, "a key or indexed value is too long: " + e.message};
    case K::ReadOnly:
      return SqlError{sqlstate::read_only_sql_transaction, "this server is a read-only replica; send changes to the primary"};
    default:
      return SqlError{sqlstate::io_error, "storage error: " + e.message};
  }
}

// Shares its SQLSTATE with the replica refusal above but not its text: here the transaction
// forbids the write, there the store does.
SqlError read_only_transaction_error() {
  return SqlError{sqlstate::read_only_sql_transaction, "cannot change data in a read-only transaction"};
}

StorageTx::StorageTx(Mode mode, std::shared_ptr<const ValueCipher> cipher,
                     std::shared_ptr<SequenceCounters> counters, bool capture)
    : mode_(std::move(mode)), cipher_(std::move(cipher)), counters_(std::move(counters)) {
  // The key set lives on the heap and captured_ points at it, so moving the transaction does not
  // change the address. The write methods add to it in their direct branches.
  if (capture) {
    own_captured_ = std::make_unique<WrittenKeys>();
    captured_ = own_captured_.get();
  }
}

StorageTx::StorageTx(StorageTx&&) noexcept = default;
StorageTx& StorageTx::operator=(StorageTx&&) noexcept = default;
StorageTx::~StorageTx() = default;

StorageTx StorageTx::direct(vellistor::WriteTxn txn, std::shared_ptr<const ValueCipher> cipher,
                            std::shared_ptr<SequenceCounters> counters, bool capture_keys) {
  return StorageTx(Direct{std::move(txn)}, std::move(cipher), std::move(counters), capture_keys);
}

// Gets no counters and no key capture, since refuse_if_snapshot turns writes away in this mode.
StorageTx StorageTx::snapshot(vellistor::ReadTxn reader, std::shared_ptr<const ValueCipher> cipher) {
  // Made where it goes: every move of a reader is paid again by a query that takes one.
  return StorageTx(Mode(std::in_place_type<Snapshot>, std::move(reader)), std::move(cipher), nullptr, false);
}

// Writes are recorded in an overlay above the reader. Numbers drawn from a sequence still advance
// the counters passed in, not a private copy.
StorageTx StorageTx::pre_exec(vellistor::ReadTxn reader, std::shared_ptr<const ValueCipher> cipher,
                              std::shared_ptr<SequenceCounters> counters) {
  return StorageTx(PreExec{std::make_unique<PreExecOverlay>(std::move(reader))}, std::move(cipher),
                   std::move(counters), false);
}

// Passes null for the counters: in this mode sequence values come from the block cache held by the
// overlay, or from the transaction's own restart.
StorageTx StorageTx::over_reader(std::shared_ptr<const ShardReader> reader,
                                 std::shared_ptr<const ValueCipher> cipher,
                                 std::shared_ptr<SequenceBlockCache> sequences) {
  return StorageTx(Spread{std::make_unique<SpreadOverlay>(std::move(reader), std::move(sequences))},
                   std::move(cipher), nullptr, false);
}

bool StorageTx::is_spread() const { return std::holds_alternative<Spread>(mode_); }

// The pointer is borrowed: the overlay belongs to mode_ and goes away when the transaction is
// finished. Other modes give null.
SpreadOverlay* StorageTx::spread_overlay() {
  if (auto* p = std::get_if<Spread>(&mode_)) return p->overlay.get();
  return nullptr;
}

// Ends the transaction and hands its recorded reads and writes to the caller in place of a commit.
// In other modes there is nothing to hand over: a direct writer is aborted and the answer is
// nullopt.
std::optional<StorageTx::SpreadWrites> StorageTx::take_spread_writes() && {
  Mode mode = std::exchange(mode_, std::monostate{});
  auto* sp = std::get_if<Spread>(&mode);
  if (!sp) {
    if (auto* d = std::get_if<Direct>(&mode)) d->txn.abort();
    return std::nullopt;
  }
  // Fetched before take, which consumes the overlay.
  auto cache = sp->overlay->sequence_cache();
  auto taken = std::move(*sp->overlay).take();
  return SpreadWrites{std::move(taken.reads), std::move(taken.writes), std::move(cache)};
}

bool StorageTx::is_snapshot() const { return std::holds_alternative<Snapshot>(mode_); }

// Names the state a snapshot reads by database serial and store generation together. A serial of 0
// counts as unset and gives no identity, as does a mode other than snapshot.
std::optional<StorageTx::SnapshotIdentity> StorageTx::snapshot_identity() const {
  const auto* s = std::get_if<Snapshot>(&mode_);
  if (!s || database_serial_ == 0) return std::nullopt;
  return SnapshotIdentity{database_serial_, s->reader.generation()};
}
bool StorageTx::on_replica() const {
  const auto* s = std::get_if<Snapshot>(&mode_);
  return s && s->reader.on_replica();
}
bool StorageTx::is_direct() const { return std::holds_alternative<Direct>(mode_); }
bool StorageTx::is_pre_exec() const { return std::holds_alternative<PreExec>(mode_); }

PreExecOverlay* StorageTx::overlay() {
  if (auto* p = std::get_if<PreExec>(&mode_)) return p->overlay.get();
  return nullptr;
}

// Covers both grounds for refusing a write: first the read_only_ flag, then the mode itself. After
// success mode_ is neither a snapshot nor empty.
SqlResult<void> StorageTx::refuse_if_read_only() const {
  if (read_only_) return std::unexpected(read_only_transaction_error());
  return refuse_if_snapshot();
}

// The savepoint methods use this check alone, so they still work when only read_only_ is set. An
// empty mode_ is a misuse by the caller and not an SQL condition, hence the fault.
SqlResult<void> StorageTx::refuse_if_snapshot() const {
  if (is_snapshot()) return std::unexpected(read_only_transaction_error());
  if (std::holds_alternative<std::monostate>(mode_)) internal_fault("a finished storage transaction was used");
  return {};
}

// Returns the stored bytes as they are, sealed values included; get_data is the variant that opens
// them. An absent key is an empty optional, not an error.
SqlResult<std::optional<std::string>> StorageTx::get(const std::string& tree, const std::string& key) {
  if (auto* d = std::get_if<Direct>(&mode_)) return from_store(d->txn.get(tree, key));
  if (auto* s = std::get_if<Snapshot>(&mode_)) return from_store(s->reader.get(tree, key));
  if (auto* p = std::get_if<PreExec>(&mode_)) return p->overlay->lookup(tree, key);
  if (auto* p = std::get_if<Spread>(&mode_)) return p->overlay->lookup(tree, key);
  internal_fault("a finished storage transaction was used");
}

// Remembers the last meta key asked for, so repeated lookups of one key skip the store. A key
// found absent is remembered too. Only direct mode keeps an entry, and put, put_sorted, del and
// rollback_to_savepoint drop it when they may affect it; a new write path has to do the same or
// this returns a stale value.
SqlResult<std::optional<std::string>> StorageTx::get_meta_kept(const std::string& key) {
  if (!std::holds_alternative<Direct>(mode_)) return get_meta(key);
  if (kept_meta_ && kept_meta_->key == key) return kept_meta_->value;
  auto value = TARVIK_TRY(get_meta(key));
  kept_meta_ = KeptMeta{key, value};
  return value;
}

// Visits entries in key order, or backward when reverse is set, until fn returns false. Values
// arrive unopened.
SqlResult<void> StorageTx::visit(const std::string& tree, const Bound& start, const Bound& end,
                                 bool reverse,
                                 const std::function<bool(const std::string&, const std::string&)>& fn) {
  if (auto* d = std::get_if<Direct>(&mode_))
    return visit_store(d->txn, tree, to_store(start), to_store(end), reverse, std::nullopt, fn);
  if (auto* s = std::get_if<Snapshot>(&mode_))
    return visit_store(s->reader, tree, to_store(start), to_store(end), reverse, std::nullopt, fn);
  if (auto* p = std::get_if<PreExec>(&mode_)) return p->overlay->visit(tree, start, end, reverse, fn);
  if (auto* p = std::get_if<Spread>(&mode_)) return p->overlay->visit(tree, start, end, reverse, fn);
  internal_fault("a finished storage transaction was used");
}

SqlResult<std::vector<KeyValue>> StorageTx::scan_tree(const std::string& tree) {
  std::vector<KeyValue> out;
  TARVIK_TRY(visit(tree, Bound::unbounded(), Bound::unbounded(), false,
                   [&](const std::string& k, const std::string& v) {
                     out.emplace_back(k, v);
                     return true;
                   }));
  return out;
}

// Gives the entries in descending key order: for keys a, b, c and n = 2 the result is c, b.
SqlResult<std::vector<KeyValue>> StorageTx::last_entries(const std::string& tree, std::size_t n) {
  std::vector<KeyValue> out;
  // The visitor appends before it compares sizes, so without this return n = 0 would still yield
  // one entry.
  if (n == 0) return out;
  TARVIK_TRY(visit(tree, Bound::unbounded(), Bound::unbounded(), true,
                   [&](const std::string& k, const std::string& v) {
                     out.emplace_back(k, v);
                     return out.size() < n;
                   }));
  return out;
}

SqlResult<std::optional<KeyValue>> StorageTx::last_entry(const std::string& tree) {
  auto v = TARVIK_TRY(last_entries(tree, 1));
  if (v.empty()) return std::optional<KeyValue>();
  return std::optional<KeyValue>(std::move(v.front()));
}

// Reads up to n entries with start_key itself included, so a caller resuming after a key it has
// handled must pass a later one.
SqlResult<std::vector<KeyValue>> StorageTx::scan_changes_from(const std::string& start_key,
                                                              std::size_t n) {
  std::vector<KeyValue> out;
  if (n == 0) return out;
  // Caps the advance allocation: n = 10 reserves 10 slots, while n = 1000000 reserves 64 and grows
  // only as entries are found.
  out.reserve(std::min<std::size_t>(n, 64));
  TARVIK_TRY(visit("changes", Bound::included(start_key), Bound::unbounded(), false,
                   [&](const std::string& k, const std::string& v) {
                     out.emplace_back(k, v);
                     return out.size() < n;
                   }));
  return out;
}

// Values come back as stored, still sealed; collect_data_prefix opens them.
SqlResult<std::vector<KeyValue>> StorageTx::scan_data_prefix(const std::string& prefix) {
  std::vector<KeyValue> out;
  auto keep = [&](const std::string& k, const std::string& v) {
    out.emplace_back(k, v);
    return true;
  };
  // The store's scan filters by prefix itself; the overlays are given the equivalent key range
  // instead.
  if (auto* d = std::get_if<Direct>(&mode_)) {
    TARVIK_TRY(visit_store(d->txn, "data", KeyBound::unbounded(), KeyBound::unbounded(), false, prefix, keep));
  } else if (auto* s = std::get_if<Snapshot>(&mode_)) {
    TARVIK_TRY(visit_store(s->reader, "data", KeyBound::unbounded(), KeyBound::unbounded(), false, prefix, keep));
  } else {
    KeyRange r = prefix_range(prefix);
    TARVIK_TRY(visit("data", r.start, r.end, false, keep));
  }
  return out;
}

// The scan finishes before the values are opened in place. One value that fails to open fails the
// whole call, and no partial list is returned.
SqlResult<std::vector<KeyValue>> StorageTx::collect_data_prefix(const std::string& prefix) {
  auto pairs = TARVIK_TRY(scan_data_prefix(prefix));
  if (cipher_)
    for (auto& [k, v] : pairs)
      if (data_key_is_sealed(k)) v = TARVIK_TRY(cipher_->open(v, k));
  return pairs;
}

SqlResult<void> StorageTx::visit_data_prefix(const std::string& prefix, const DataVisitor& fn) {
  if (auto* d = std::get_if<Direct>(&mode_))
    return visit_data_views(d->txn, KeyBound::unbounded(), KeyBound::unbounded(), prefix, cipher_.get(), fn);
  if (auto* s = std::get_if<Snapshot>(&mode_))
    return visit_data_views(s->reader, KeyBound::unbounded(), KeyBound::unbounded(), prefix, cipher_.get(), fn);
  // The overlay modes have no prefix scan here, so the prefix becomes a range and goes on through
  // visit_data_range to visit_data_pairs.
  KeyRange r = prefix_range(prefix);
  return visit_data_range(r.start, r.end, fn);
}

// fn sees opened values and returns true to continue, false to stop, or an error that ends the
// visit and is passed to the caller.
SqlResult<void> StorageTx::visit_data_range(const Bound& start, const Bound& end, const DataVisitor& fn) {
  if (auto* d = std::get_if<Direct>(&mode_))
    return visit_data_views(d->txn, to_store(start), to_store(end), std::nullopt, cipher_.get(), fn);
  if (auto* s = std::get_if<Snapshot>(&mode_))
    return visit_data_views(s->reader, to_store(start), to_store(end), std::nullopt, cipher_.get(), fn);
  return visit_data_pairs(start, end, false, fn);
}

// Same contract as visit_data_range with the keys in descending order; start is still the lower
// bound and end the upper one.
SqlResult<void> StorageTx::visit_data_range_backward(const Bound& start, const Bound& end, const DataVisitor& fn) {
  if (auto* d = std::get_if<Direct>(&mode_))
    return visit_data_views(d->txn, to_store(start), to_store(end), std::nullopt, cipher_.get(), fn, true);
  if (auto* s = std::get_if<Snapshot>(&mode_))
    return visit_data_views(s->reader, to_store(start), to_store(end), std::nullopt, cipher_.get(), fn, true);
  return visit_data_pairs(start, end, true, fn);
}

// Serves the overlay modes, whose visitor can answer only true or false; an error is therefore put
// in failed and returned after the visit.
SqlResult<void> StorageTx::visit_data_pairs(const Bound& start, const Bound& end, bool reverse, const DataVisitor& fn) {
  std::optional<SqlError> failed;
  TARVIK_TRY(visit("data", start, end, reverse, [&](const std::string& k, const std::string& v) {
    // Called on the spot so that TARVIK_TRY returns a failed open into go and not out of the outer
    // lambda, whose result is a plain bool.
    auto go = [&]() -> SqlResult<bool> {
      if (cipher_ && data_key_is_sealed(k)) return fn(k, TARVIK_TRY(cipher_->open(v, k)));
      return fn(k, v);
    }();
    if (!go) {
      failed = std::move(go.error());
      return false;
    }
    return *go;
  }));
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// Collects first and opens afterwards, in place; values under keys that are not sealed pass
// through unchanged.
SqlResult<std::vector<KeyValue>> StorageTx::collect_data_range(const Bound& start, const Bound& end) {
  std::vector<KeyValue> out;
  TARVIK_TRY(visit("data", start, end, false, [&](const std::string& k, const std::string& v) {
    out.emplace_back(k, v);
    return true;
  }));
  if (cipher_)
    for (auto& [k, v] : out)
      if (data_key_is_sealed(k)) v = TARVIK_TRY(cipher_->open(v, k));
  return out;
}

// Counts keys without opening a value, so the cipher plays no part.
SqlResult<std::uint64_t> StorageTx::count_data_prefix(const std::string& prefix) {
  KeyRange r = prefix_range(prefix);
  if (auto* d = std::get_if<Direct>(&mode_)) return count_store(d->txn, "data", r);
  if (auto* s = std::get_if<Snapshot>(&mode_)) return count_store(s->reader, "data", r);
  if (auto* p = std::get_if<PreExec>(&mode_)) return p->overlay->count("data", r.start, r.end);
  // The spread overlay is counted by visiting, so the cost grows with the number of entries under
  // the prefix.
  if (auto* p = std::get_if<Spread>(&mode_)) {
    std::uint64_t n = 0;
    TARVIK_TRY(p->overlay->visit("data", r.start, r.end, false, [&](const std::string&, const std::string&) {
      ++n;
      return true;
    }));
    return n;
  }
  internal_fault("a finished storage transaction was used");
}

namespace {
// The tree every row read and write passes, named once rather than for each call.
const std::string& data_tree() {
  static const std::string data = "data";
  return data;
}
}  // namespace

SqlResult<std::optional<std::string>> StorageTx::get_data(const std::string& key) {
  auto v = TARVIK_TRY(get(data_tree(), key));
  // The test of v comes first because an absent key has nothing to open.
  if (v && cipher_ && data_key_is_sealed(key)) v = TARVIK_TRY(cipher_->open(*v, key));
  return v;
}

// Stores value exactly as given; row writes go through put_data, which seals where needed.
SqlResult<void> StorageTx::put(const std::string& tree, const std::string& key, std::string_view value) {
  TARVIK_TRY(refuse_if_read_only());
  if (auto* d = std::get_if<Direct>(&mode_)) {
    // Done before the insert, so the kept copy is gone even if the insert then fails.
    if (kept_meta_ && key == kept_meta_->key && tree == "meta") kept_meta_.reset();
    TARVIK_TRY(from_store(d->txn.insert(tree, key, value)));
    // Reached only after the insert succeeded, so a failed put leaves no captured key.
    if (captured_) captured_->add(tree, key);
    return {};
  }
  if (auto* p = std::get_if<Spread>(&mode_)) {
    // The overlay gets a string of its own because value is only a view of the caller's bytes.
    p->overlay->record(tree, key, std::string(value));
    return {};
  }
  // The check at the top has ruled out a snapshot and an empty mode_, which leaves pre-execution;
  // in another mode std::get would throw std::bad_variant_access.
  std::get<PreExec>(mode_).overlay->record(tree, key, std::string(value));
  return {};
}

namespace {

// A run this long of strictly ascending keys into a part of the tree that holds none of them
// (a new index's entries) is packed into leaves of its own, instead of put key by key into
// leaves that then split half full.
constexpr std::size_t kGraftFrom = 128;

// Answers whether the run was grafted; false tells put_sorted to insert the items by the ordinary
// route. A run of 127 items gives false, and so does one of 128 with two equal neighbouring keys.
SqlResult<bool> graft_sorted(vellistor::WriteTxn& txn, const std::string& tree,
                             std::span<const std::pair<std::string_view, std::string_view>> items) {
  if (items.size() < kGraftFrom) return false;
  // Each neighbouring pair must rise strictly, so a duplicate or out-of-order key rejects the run
  // before the tree is touched.
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!(items[i - 1].first < items[i].first)) return false;
  std::size_t next = 0;
  // Feeds the graft one item per call and returns false at the end. The views still point at the
  // caller's bytes, so nothing is copied here.
  auto source = [&](vellistor::BytesView& key, vellistor::BytesView& value) -> vellistor::Result<bool> {
    if (next == items.size()) return false;
    key = items[next].first;
    value = items[next].second;
    ++next;
    return true;
  };
  return from_store(vellistor::graft_run(txn, tree, items.front().first, items.back().first, source));
}

}  // namespace

// Direct mode tries the graft and falls back to insert_many; the overlays take the items one by
// one through put, which makes its own refusal check.
SqlResult<void> StorageTx::put_sorted(const std::string& tree,
                                      std::span<const std::pair<std::string_view, std::string_view>> items) {
  auto* d = std::get_if<Direct>(&mode_);
  if (!d) {
    for (const auto& [key, value] : items) TARVIK_TRY(put(tree, std::string(key), std::string(value)));
    return {};
  }
  TARVIK_TRY(refuse_if_read_only());
  // kept_meta_ is tested again inside the loop because a match resets it, and the next item would
  // otherwise read an empty optional.
  if (kept_meta_ && tree == "meta")
    for (const auto& [key, value] : items)
      if (kept_meta_ && key == kept_meta_->key) kept_meta_.reset();
  // A true answer means the items are already in the tree, so insert_many is skipped for them.
  if (TARVIK_TRY(graft_sorted(d->txn, tree, items))) {
    if (captured_)
      for (const auto& [key, value] : items) captured_->add(tree, key);
    return {};
  }
  TARVIK_TRY(from_store(d->txn.insert_many(tree, items)));
  if (captured_)
    for (const auto& [key, value] : items) captured_->add(tree, key);
  return {};
}

SqlResult<bool> StorageTx::del(const std::string& tree, const std::string& key) {
  TARVIK_TRY(refuse_if_read_only());
  if (auto* d = std::get_if<Direct>(&mode_)) {
    if (kept_meta_ && key == kept_meta_->key && tree == "meta") kept_meta_.reset();
    bool existed = TARVIK_TRY(from_store(d->txn.erase(tree, key)));
    // Erasing an absent key changed nothing, so it is not captured.
    if (existed && captured_) captured_->add(tree, key);
    return existed;
  }
  // An overlay cannot remove a key from the reader below it, so it records an empty value as the
  // mark of deletion. The lookup comes first, both to answer whether the key existed and to avoid
  // a mark for a key that did not.
  auto erase = [&](auto& o) -> SqlResult<bool> {
    auto cur = TARVIK_TRY(o.lookup(tree, key));
    if (!cur) return false;
    o.record(tree, key, std::nullopt);
    return true;
  };
  if (auto* p = std::get_if<Spread>(&mode_)) return erase(*p->overlay);
  return erase(*std::get<PreExec>(mode_).overlay);
}

SqlResult<void> StorageTx::put_data(const std::string& key, std::string_view value) {
  if (cipher_ && data_key_is_sealed(key)) return put(data_tree(), key, cipher_->seal(value, key));
  return put(data_tree(), key, value);
}

SqlResult<void> StorageTx::put_data_sorted(std::span<const std::pair<std::string, std::string>> items) {
  // Room for every sealed value up front: the views below point into `sealed`.
  std::vector<std::string> sealed;
  // Growing the vector would move its strings, and short ones commonly keep their characters
  // inside the object, so earlier views would dangle.
  if (cipher_) sealed.reserve(items.size());
  std::vector<std::pair<std::string_view, std::string_view>> views;
  views.reserve(items.size());
  for (const auto& [key, value] : items) {
    if (cipher_ && data_key_is_sealed(key))
      views.emplace_back(key, sealed.emplace_back(cipher_->seal(value, key)));
    else
      views.emplace_back(key, value);
  }
  return put_sorted(data_tree(), views);
}

// Inserts only when the key is absent and returns whether it did; an existing value is left as it
// is.
SqlResult<bool> StorageTx::put_data_new(const std::string& key, std::string_view value) {
  auto* d = std::get_if<Direct>(&mode_);
  if (!d) {
    if (TARVIK_TRY(get_data(key))) return false;
    TARVIK_TRY(put_data(key, value));
    return true;
  }
  TARVIK_TRY(refuse_if_read_only());
  // "data" holds no key kept from "meta".
  std::string sealed;
  // sealed owns the bytes that value then points to, so it has to live until insert_new has
  // returned.
  if (cipher_ && data_key_is_sealed(key)) value = sealed = cipher_->seal(value, key);
  const bool put = TARVIK_TRY(from_store(d->txn.insert_new(data_tree(), key, value)));
  if (put && captured_) captured_->add(data_tree(), key);
  return put;
}

SqlResult<void> StorageTx::delete_data_prefix(const std::string& prefix) {
  TARVIK_TRY(refuse_if_read_only());
  if (auto* d = std::get_if<Direct>(&mode_)) {
    // The store frees the pages that hold nothing else without a descent per key.
    const KeyRange r = prefix_range(prefix);
    const KeyBound lo = to_store(r.start), hi = to_store(r.end);
    // Keys are gathered before the range erase, since a scan afterwards would find none of them.
    if (captured_)
      TARVIK_TRY(from_store(d->txn.scan(data_tree(), lo, hi, [&](vellistor::BytesView key, const vellistor::ValueRef&) {
        captured_->add(data_tree(), key);
        return vellistor::Result<bool>(false);
      })));
    return from_store(d->txn.erase_range(data_tree(), lo, hi));
  }
  // Collected in full before the first del, so the overlay is not changed while it is being
  // visited.
  auto pairs = TARVIK_TRY(scan_data_prefix(prefix));
  for (auto& [k, v] : pairs) TARVIK_TRY(del("data", k));
  return {};
}

// The overlay picks the key, so the caller supplies only the tree and the value. Other writable
// modes get an internal error.
SqlResult<void> StorageTx::append(const std::string& tree, const std::string& value) {
  TARVIK_TRY(refuse_if_read_only());
  if (auto* p = std::get_if<Spread>(&mode_)) {
    p->overlay->record(tree, p->overlay->next_append_key(), value);
    return {};
  }
  return std::unexpected(SqlError{sqlstate::internal_error, "appends are for spread databases"});
}

SqlResult<std::vector<std::string>> StorageTx::list_catalog() {
  auto pairs = TARVIK_TRY(scan_tree("catalog"));
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.second));
  return out;
}

// The answer of del is dropped, so deleting a name that is not there succeeds. delete_meta and
// delete_data work the same way.
SqlResult<void> StorageTx::delete_catalog(const std::string& name) {
  TARVIK_TRY(del("catalog", name));
  return {};
}
SqlResult<void> StorageTx::delete_meta(const std::string& key) {
  TARVIK_TRY(del("meta", key));
  return {};
}
SqlResult<void> StorageTx::delete_data(const std::string& key) {
  TARVIK_TRY(del("data", key));
  return {};
}

// A sequence with no stored value reads as 0, so the first value drawn from it is 1.
SqlResult<std::int64_t> StorageTx::read_sequence(const std::string& name) {
  auto v = TARVIK_TRY(get_meta(name));
  if (!v) return std::int64_t{0};
  return parse_sequence_text(*v);
}

// Raises the stored value but does not lower it. Pre-execution keeps the highest value asked for
// in a separate map and leaves the stored entry alone: raises to 5, 9 and 7 leave 9.
SqlResult<void> StorageTx::raise_stored_sequence(const std::string& name, std::int64_t value) {
  if (auto* p = std::get_if<PreExec>(&mode_)) {
    auto [it, fresh] = p->overlay->sequence_raises().emplace(name, value);
    if (!fresh) it->second = std::max(it->second, value);
    return {};
  }
  auto cur = TARVIK_TRY(read_sequence(name));
  if (cur < value) TARVIK_TRY(put_meta(name, std::to_string(value)));
  return {};
}

namespace {

// The value a spread transaction restarted the sequence at and has drawn up to since, or none
// when it did not restart it. A restart is written into the transaction's own write set (undone
// with a savepoint, gone with a rollback), never at the counter's owner before the commit: the
// rows the counter's old values went to are still there until then.
std::optional<std::int64_t> restarted_sequence(const SpreadOverlay& overlay, const std::string& name) {
  const OverlayEntry* e = overlay.written("meta", name);
  // A null entry means this transaction has not written the key, and an entry without a value
  // means it deleted the key. Neither is a restart.
  if (!e || !*e) return std::nullopt;
  return parse_sequence_text(**e);
}

}  // namespace

SqlResult<void> StorageTx::reserve_sequence_values(const std::string& name, std::uint64_t count) {
  TARVIK_TRY(refuse_if_read_only());
  if (auto* p = std::get_if<Spread>(&mode_)) {
    // After a restart the values are drawn from the write set, so a reserved block would not be
    // used.
    if (restarted_sequence(*p->overlay, name)) return {};
    return spread_reserve_sequence_values(*p->overlay->sequence_cache(), p->overlay->reader(), name, count);
  }
  return {};
}

// Returns the value after the highest one known. If the store holds 7 and the shared counter 9,
// current becomes 9, the counter and the stored value become 10, and 10 is returned.
SqlResult<std::int64_t> StorageTx::next_sequence_value(const std::string& name) {
  TARVIK_TRY(refuse_if_read_only());
  if (auto* p = std::get_if<Spread>(&mode_)) {
    // After a restart in this transaction its values are its own to draw: the counter's
    // owner learns the value reached with the commit.
    if (auto restarted = restarted_sequence(*p->overlay, name)) {
      if (*restarted == INT64_MAX) return std::unexpected(exhausted(name));
      // Writing the drawn value back to the write set makes the next call continue from it: a
      // restart at 20 gives 21, then 22.
      TARVIK_TRY(put_meta(name, std::to_string(*restarted + 1)));
      return *restarted + 1;
    }
    return spread_next_sequence_value(*p->overlay->sequence_cache(), p->overlay->reader(), name);
  }
  std::int64_t current = TARVIK_TRY(read_sequence(name));
  if (counters_) {
    {
      // Taking the maximum and storing the next value happen under one lock, so two transactions
      // that share the counters cannot draw the same number this way. The lock is released before
      // the store is written.
      std::lock_guard lock(counters_->mutex);
      auto it = counters_->values.find(name);
      if (it != counters_->values.end()) current = std::max(current, it->second);
      if (current == INT64_MAX) return std::unexpected(exhausted(name));
      // Neither abort nor rollback_to_savepoint takes this step back, so an undone draw leaves a
      // gap and not a repeated number.
      counters_->values[name] = current + 1;
    }
    // The stored value just read is at most `current`, so it is raised for certain: only a
    // pre-execution, which records its raises, has to go through raise_stored_sequence.
    if (is_pre_exec())
      TARVIK_TRY(raise_stored_sequence(name, current + 1));
    else
      TARVIK_TRY(put_meta(name, std::to_string(current + 1)));
  } else {
    if (current == INT64_MAX) return std::unexpected(exhausted(name));
    TARVIK_TRY(put_meta(name, std::to_string(current + 1)));
  }
  return current + 1;
}

// Makes later draws start above value; a lower or equal value changes nothing. With counter and
// store at 12, raising to 8 keeps 12, and raising to 15 makes the next draw 16.
SqlResult<void> StorageTx::raise_sequence(const std::string& name, std::int64_t value) {
  TARVIK_TRY(refuse_if_read_only());
  if (auto* p = std::get_if<Spread>(&mode_)) {
    if (auto restarted = restarted_sequence(*p->overlay, name)) {
      if (value > *restarted) TARVIK_TRY(put_meta(name, std::to_string(value)));
      return {};
    }
    return spread_raise_sequence(*p->overlay->sequence_cache(), p->overlay->reader(), name, value);
  }
  if (counters_) {
    {
      std::lock_guard lock(counters_->mutex);
      auto [it, fresh] = counters_->values.emplace(name, value);
      if (!fresh) it->second = std::max(it->second, value);
    }
    return raise_stored_sequence(name, value);
  }
  auto cur = TARVIK_TRY(read_sequence(name));
  if (cur < value) TARVIK_TRY(put_meta(name, std::to_string(value)));
  return {};
}

// Sets the value outright and may lower it, unlike raise_sequence. After a call with 100 the next
// draw gives 101.
SqlResult<void> StorageTx::set_sequence(const std::string& name, std::int64_t value) {
  TARVIK_TRY(refuse_if_read_only());
  // Stays in the transaction's own write set, where restarted_sequence finds it.
  if (std::holds_alternative<Spread>(mode_)) return put_meta(name, std::to_string(value));
  if (counters_) {
    std::lock_guard lock(counters_->mutex);
    counters_->values[name] = value;
  }
  return put_meta(name, std::to_string(value));
}

// The returned index is what release_savepoint and rollback_to_savepoint take.
SqlResult<std::size_t> StorageTx::savepoint() {
  TARVIK_TRY(refuse_if_snapshot());
  if (auto* d = std::get_if<Direct>(&mode_)) return d->txn.savepoint();
  if (auto* p = std::get_if<Spread>(&mode_)) return p->overlay->mark();
  return std::get<PreExec>(mode_).overlay->mark();
}

// Concerns a direct writer alone; in the other modes the call succeeds without effect.
SqlResult<void> StorageTx::write_ahead() {
  auto* d = std::get_if<Direct>(&mode_);
  if (!d) return {};
  if (auto r = d->txn.write_ahead(); !r) return std::unexpected(sql_error_from_store(r.error()));
  return {};
}

SqlResult<void> StorageTx::release_savepoint(std::size_t index) {
  TARVIK_TRY(refuse_if_snapshot());
  if (auto* d = std::get_if<Direct>(&mode_)) {
    d->txn.release_savepoint(index);
    return {};
  }
  if (auto* p = std::get_if<Spread>(&mode_)) {
    p->overlay->release(index);
    return {};
  }
  std::get<PreExec>(mode_).overlay->release(index);
  return {};
}

SqlResult<void> StorageTx::rollback_to_savepoint(std::size_t index) {
  TARVIK_TRY(refuse_if_snapshot());
  // The kept meta value may come from a write that is about to be undone, so it is dropped
  // whatever the savepoint covers.
  kept_meta_.reset();
  if (auto* d = std::get_if<Direct>(&mode_)) return from_store(d->txn.rollback_to_savepoint(index));
  if (auto* p = std::get_if<Spread>(&mode_)) return p->overlay->undo_to(index);
  return std::get<PreExec>(mode_).overlay->undo_to(index);
}

SqlResult<void> StorageTx::commit() && {
  // mode_ is emptied before the commit is tried, so the transaction is finished even when the
  // commit fails.
  Mode mode = std::exchange(mode_, std::monostate{});
  // Only a direct writer has something to commit here. An overlay is destroyed together with mode,
  // so a spread transaction's writes leave through take_spread_writes instead.
  if (auto* d = std::get_if<Direct>(&mode)) {
    TARVIK_TRY(from_store(d->txn.commit()));
    // Asked for after the commit succeeded; on failure committed_generation_ keeps its former
    // value.
    committed_generation_ = d->txn.committed_generation();
  }
  return {};
}

// Readers and overlays need no call of their own: they are destroyed when mode goes out of scope.
void StorageTx::abort() && {
  Mode mode = std::exchange(mode_, std::monostate{});
  if (auto* d = std::get_if<Direct>(&mode)) d->txn.abort();
}

}  // namespace tarvik::storage
