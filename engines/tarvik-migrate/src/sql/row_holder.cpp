/*
 * Swaps values the local columns cannot hold for ones they can, and keeps a tally of them in the
 * job's issues. Each batch of rows collects its findings by column and fate, and these are then
 * merged into the issues, whose message text is the only place the running count is kept. The
 * wording is therefore also the lookup key: marks found in the messages tell later calls which
 * fate an issue describes.
 */
#include "sql/row_holder.hpp"

#include <algorithm>

#include "sql/held_values.hpp"
#include "sql/local_schema.hpp"
#include "sqlite/sqlite_sql.hpp"

namespace tarvik::inline migrate {
namespace {

constexpr std::size_t kShown = 60;

std::string shown(const std::string& text) {
  if (text.size() <= kShown) return text;
  // Steps back over UTF-8 continuation bytes: if a three-byte character fills bytes 58 to 60, the
  // cut moves from 60 to 58 and drops it whole.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return text.substr(0, cut) + "…";
}

// The part of an issue's message after its count: the same for every later count.
std::string message_tail(const Unheld& u) {
  switch (u.fate) {
    case Unheld::Fate::Null:
      return std::string(" values that the local ") + u.declared + " cannot hold were copied as NULL" +
             (u.loosened ? ", the local column taking NULL for them" : "") + " (the first: " + u.first + ")";
    case Unheld::Fate::Rounded:
      return " JSON values hold numbers that the local JSON keeps only rounded to the nearest 64-bit float; they "
             "were copied so (the first: " + u.first + ")";
    case Unheld::Fate::RowLeftOut:
      return std::string(" rows were left out: their key holds a value that the local ") + u.declared +
             " cannot hold (the first: " + u.first + ")";
    case Unheld::Fate::Replaced:
      return " texts are not valid UTF-8; they were copied with U+FFFD in place of each broken sequence (the first: " +
             u.first + ")";
  }
  return {};
}

// The words that tell one fate's issue from another's.
std::string_view fate_mark(Unheld::Fate f) {
  // Each mark must stay a literal part of the message_tail text for its fate and appear in no
  // other fate's text. Otherwise record_unheld would open a new issue each time or add to the
  // wrong one, and stands_in would miss the column.
  switch (f) {
    case Unheld::Fate::Null: return "were copied as NULL";
    case Unheld::Fate::Rounded: return "keeps only rounded";
    case Unheld::Fate::RowLeftOut: return "rows were left out";
    case Unheld::Fate::Replaced: return "are not valid UTF-8";
  }
  return {};
}

// Finds the entry for this column and fate or starts one with a count of 0, which the caller
// raises. Only the value that starts an entry is shown as the first. The reference holds until the
// next entry is added, since the vector may then move.
Unheld& entry(std::vector<Unheld>& found, const std::string& object, const SourceColumn& c, Unheld::Fate fate,
              const Value& value) {
  auto it = std::ranges::find_if(found, [&](const Unheld& u) { return u.object == object && u.fate == fate; });
  if (it != found.end()) return *it;
  return found.emplace_back(Unheld{object, c.declared, fate, 0, shown(sqlite_lossy_utf8(value.as_text())), false});
}

}  // namespace

std::optional<std::string> RowHolder::hold(const SourceTable& table, const std::string& local,
                                           std::vector<std::vector<Value>>& rows, std::vector<Unheld>& found) {
  std::vector<bool> in_key(table.columns.size(), false);
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    in_key[c] = std::ranges::find(table.primaryKey, table.columns[c].name) != table.primaryKey.end();
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto& row = rows[r];
    bool left_out = false;
    for (std::size_t c = 0; c < row.size() && c < table.columns.size(); ++c) {
      const SourceColumn& col = table.columns[c];
      if (!is_unheld(row[c], col.target)) continue;
      const std::string object = table.name + "." + col.name;
      // A replaced key would no longer identify its source row, so the whole row goes and its
      // remaining columns are not looked at.
      if (in_key[c]) {
        ++entry(found, object, col, Unheld::Fate::RowLeftOut, row[c]).count;
        left_out = true;
        break;
      }
      Value held = held_replacement(row[c], col.target);
      // The replacement decides the fate: a text column counts as Replaced, a null result as Null,
      // and anything else as Rounded.
      const Unheld::Fate fate = col.target == Target::Text ? Unheld::Fate::Replaced
                                : held.is_null()            ? Unheld::Fate::Null
                                                            : Unheld::Fate::Rounded;
      Unheld& u = entry(found, object, col, fate, row[c]);
      ++u.count;
      // The set lets the ALTER run once per local table and column for the life of this holder. It
      // has to come before the rows are written, or the NULL would break the constraint. On
      // failure the rows are left partly replaced and not yet compacted.
      if (fate == Unheld::Fate::Null && !col.nullable && loosened_.emplace(local, col.name).second) {
        auto r2 = target_.run_sql(who_, "ALTER TABLE " + quote_ident(local) + " ALTER COLUMN " + quote_ident(col.name) +
                                            " DROP NOT NULL");
        if (!r2) return "copying " + object + ": " + r2.error().message;
        u.loosened = true;
      }
      row[c] = std::move(held);
    }
    if (!left_out) {
      // Closes the gaps in place: if row 1 of 0 to 2 is left out, row 2 moves to slot 1 and the
      // resize keeps two. The test avoids moving a row onto itself.
      if (kept != r) rows[kept] = std::move(row);
      ++kept;
    }
  }
  rows.resize(kept);
  return std::nullopt;
}

bool key_unheld(const SourceTable& table, const std::vector<Value>& key) {
  for (std::size_t k = 0; k < key.size(); ++k) {
    // Key values pair with the primary key's names by position, or with the table's columns when
    // it has no key. A value beyond those names finds no column and is passed over.
    const std::string& name = table.primaryKey.empty() ? (k < table.columns.size() ? table.columns[k].name : "")
                                                       : (k < table.primaryKey.size() ? table.primaryKey[k] : "");
    auto c = std::ranges::find(table.columns, name, &SourceColumn::name);
    if (c != table.columns.end() && is_unheld(key[k], c->target)) return true;
  }
  return false;
}

void record_unheld(Job& job, const std::vector<Unheld>& found) {
  for (const Unheld& u : found) {
    if (u.count == 0) continue;
    auto it = std::ranges::find_if(job.issues, [&](const Issue& i) {
      return i.object == u.object && i.message.find(fate_mark(u.fate)) != std::string::npos;
    });
    if (it == job.issues.end()) {
      job.issues.push_back({Level::Warning, u.object, std::to_string(u.count) + message_tail(u)});
      continue;
    }
    // Reads the count back from the front of the message: "3 values ..." with 2 more becomes "5
    // values ...". The rest stays, including the first value from the earlier batch.
    std::size_t digits = 0;
    while (digits < it->message.size() && it->message[digits] >= '0' && it->message[digits] <= '9') ++digits;
    std::uint64_t before = 0;
    for (std::size_t d = 0; d < digits; ++d) before = before * 10 + static_cast<std::uint64_t>(it->message[d] - '0');
    it->message = std::to_string(before + u.count) + it->message.substr(digits);
  }
}

bool stands_in(const Job& job, const std::string& object) {
  return std::ranges::any_of(job.issues, [&](const Issue& i) {
    if (i.object != object) return false;
    // RowLeftOut is not in the list because such a row has no local copy whose value could
    // mislead.
    for (Unheld::Fate f : {Unheld::Fate::Null, Unheld::Fate::Rounded, Unheld::Fate::Replaced})
      if (i.message.find(fate_mark(f)) != std::string::npos) return true;
    return false;
  });
}

}  // namespace tarvik::migrate
