/*
 * Turns records into their stored bytes and back. A stored record is a form byte of 1, a flags
 * byte, four zigzag varints, the key and value if present, each behind its length, and then the
 * header count and the headers. The offset is not among the bytes, so both readers take it from
 * the caller. One reader makes owned copies and the other only views, and both must follow the
 * writer's field order exactly.
 */
#include "tarvik-stream/record.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tarvik::stream {

namespace {

// A 3-byte key, a 10-byte value and one header with a 4-byte name and a 6-byte value count 24 + 3
// + 10 + 12 = 49. view_stored_record() adds up the same sum on its own, so the two must change
// together.
template <class Rec>
std::uint64_t size_of(const Rec& r) {
  std::uint64_t n = 24;
  if (r.key) n += r.key->size();
  if (r.value) n += r.value->size();
  for (const auto& h : r.headers) n += h.name.size() + h.value.size() + 2;
  return n;
}

}  // namespace

std::uint64_t accounted_size(const StreamRecord& r) { return size_of(r); }
std::uint64_t accounted_size(const NewRecord& r) { return size_of(r); }
std::uint64_t accounted_size(const NewRecordView& r) { return size_of(r); }

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// AC 02.
void append_uvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Returns the value and the number of bytes used, or nothing when the input is empty, breaks off
// in the middle or runs past ten bytes.
std::optional<UVarint> read_uvarint(ByteView bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    std::uint8_t b = bytes[i];
    // Nine bytes have supplied 63 bits, so the tenth can add only bit 63 and must be the last.
    if (i == 9) {
      if (b & 0x80) return std::nullopt;
      v |= static_cast<std::uint64_t>(b & 1) << 63;
      return UVarint{v, 10};
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return UVarint{v, i + 1};
  }
  return std::nullopt;
}

namespace {

// Writes without a bounds check; the caller must have made up to ten bytes of room.
std::uint8_t* uvarint_at(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

std::uint8_t* blob_at(std::uint8_t* p, const void* data, std::size_t n) {
  p = uvarint_at(p, n);
  // An empty blob may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(p, data, n);
  return p + n;
}

// One writer for both buffer types and both record forms, so that the unsealed value goes to
// the store without a copy. The room is made once for the longest form and cut to what was
// written.
template <class Out, class Rec>
void encode_stored(const StoredHead& head, std::optional<bool> control, const Rec& r, Out& out) {
  // Two fixed bytes, ten for each of the four numbers and ten for the header count; below, every
  // length prefix adds ten more. The writes are unchecked, so a new field must be added to this
  // sum as well.
  std::size_t room = 2 + 4 * 10 + 10;
  if (r.key) room += 10 + r.key->size();
  if (r.value) room += 10 + r.value->size();
  for (const auto& h : r.headers) room += 20 + h.name.size() + h.value.size();
  const std::size_t at = out.size();
  out.resize(at + room);
  // Taken after the resize, which may move the buffer. Whatever `out` already held stays in front.
  auto* start = reinterpret_cast<std::uint8_t*>(out.data()) + at;
  std::uint8_t* p = start;
  std::uint8_t flags = 0;
  if (r.key) flags |= 0x01;
  if (r.value) flags |= 0x02;
  if (head.transactional) flags |= 0x04;
  // Bit 0x08 says that there is a control value and 0x10 holds it, so false is kept apart from
  // absent.
  if (control) flags |= *control ? 0x18 : 0x08;
  *p++ = 1;
  *p++ = flags;
  p = uvarint_at(p, zigzag(head.timestamp));
  p = uvarint_at(p, zigzag(head.producer_id));
  p = uvarint_at(p, zigzag(head.producer_epoch));
  p = uvarint_at(p, zigzag(head.sequence));
  if (r.key) p = blob_at(p, r.key->data(), r.key->size());
  if (r.value) p = blob_at(p, r.value->data(), r.value->size());
  p = uvarint_at(p, r.headers.size());
  for (const auto& h : r.headers) {
    p = blob_at(p, h.name.data(), h.name.size());
    p = blob_at(p, h.value.data(), h.value.size());
  }
  out.resize(at + static_cast<std::size_t>(p - start));
}

}  // namespace

namespace {

StoredHead head_of(const StreamRecord& r) {
  return {r.timestamp, r.producer_id, r.producer_epoch, r.sequence, r.transactional};
}

}  // namespace

Bytes encode_stored_record(const StreamRecord& r) {
  Bytes out;
  encode_stored(head_of(r), r.control, r, out);
  return out;
}

std::string encode_stored_record_text(const StreamRecord& r) {
  std::string out;
  encode_stored(head_of(r), r.control, r, out);
  return out;
}

// Replaces what `out` held. Records written this way never carry a control value.
void encode_stored_record_into(std::string& out, const StoredHead& head, const NewRecordView& r) {
  out.clear();
  encode_stored(head, std::nullopt, r, out);
}

StreamResult<StreamRecord> decode_stored_record(std::int64_t offset, ByteView value) {
  auto fail = [&] { return std::unexpected(StreamError::corrupt(fmt::format("record at offset {}", offset))); };
  if (value.size() < 2 || value[0] != 1) return fail();
  std::uint8_t flags = value[1];
  std::size_t pos = 2;
  auto next = [&]() -> std::optional<std::uint64_t> {
    auto v = read_uvarint(value.subspan(pos));
    if (!v) return std::nullopt;
    pos += v->length;
    return v->value;
  };
  auto blob = [&]() -> std::optional<Bytes> {
    auto n = next();
    // Compared with what is left, not as a sum with `pos`, which a huge length could wrap. `pos`
    // never passes the end, so the subtraction cannot wrap.
    if (!n || *n > value.size() - pos) return std::nullopt;
    Bytes b(value.begin() + pos, value.begin() + pos + *n);
    pos += *n;
    return b;
  };
  StreamRecord r;
  r.offset = offset;
  std::uint64_t fields[4];
  for (auto& f : fields) {
    auto v = next();
    if (!v) return fail();
    f = *v;
  }
  r.timestamp = unzigzag(fields[0]);
  r.producer_id = unzigzag(fields[1]);
  r.producer_epoch = static_cast<std::int16_t>(unzigzag(fields[2]));
  r.sequence = static_cast<std::int32_t>(unzigzag(fields[3]));
  if (flags & 0x01) {
    r.key = blob();
    if (!r.key) return fail();
  }
  if (flags & 0x02) {
    r.value = blob();
    if (!r.value) return fail();
  }
  auto count = next();
  if (!count) return fail();
  // The count is not trusted for the allocation: the list grows only as headers really appear.
  r.headers.reserve(std::min<std::uint64_t>(*count, 1024));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto name = blob();
    if (!name) return fail();
    auto val = blob();
    if (!val) return fail();
    // Invalid UTF-8 in a name is repaired here, so the decoded name can differ from the stored
    // bytes and be longer.
    r.headers.push_back({utf8_lossy(*name), std::move(*val)});
  }
  r.transactional = flags & 0x04;
  if (flags & 0x08) r.control = (flags & 0x10) != 0;
  return r;
}

// Reads the same layout as decode_stored_record() without copying: key, value and headers point
// into `value`, which must outlive the view. It also works out the accounted size on the way.
StreamResult<StoredRecordView> view_stored_record(std::int64_t offset, ByteView value) {
  if (value.size() < 2 || value[0] != 1)
    return std::unexpected(StreamError::corrupt(fmt::format("record at offset {}", offset)));
  // Every read goes through here, so the fields are taken by pointer; a shortfall only marks
  // the cursor, and is checked once per group of fields.
  const std::uint8_t* p = value.data() + 2;
  const std::uint8_t* const end = value.data() + value.size();
  bool bad = false;
  auto next = [&]() -> std::uint64_t {
    // Values below 128 take one byte and skip the general reader.
    if (p != end && *p < 0x80) return *p++;
    auto v = read_uvarint(ByteView(p, static_cast<std::size_t>(end - p)));
    if (!v) {
      bad = true;
      return 0;
    }
    p += v->length;
    return v->value;
  };
  auto blob = [&]() -> ByteView {
    std::uint64_t n = next();
    // `bad` is tested first because a failed length reads as 0 and would pass for an empty blob.
    if (bad || n > static_cast<std::uint64_t>(end - p)) {
      bad = true;
      return {};
    }
    ByteView b(p, static_cast<std::size_t>(n));
    p += n;
    return b;
  };
  const std::uint8_t flags = value[1];
  StoredRecordView r;
  r.offset = offset;
  r.timestamp = unzigzag(next());
  r.producer_id = unzigzag(next());
  r.producer_epoch = static_cast<std::int16_t>(unzigzag(next()));
  r.sequence = static_cast<std::int32_t>(unzigzag(next()));
  r.size = 24;
  if (!bad && (flags & 0x01)) {
    r.key = blob();
    r.size += r.key->size();
  }
  if (!bad && (flags & 0x02)) {
    r.value = blob();
    r.size += r.value->size();
  }
  if (!bad) r.header_count = next();
  const std::uint8_t* headers_at = p;
  for (std::uint64_t i = 0; !bad && i < r.header_count; ++i) {
    ByteView name = blob();
    ByteView val = blob();
    // Counts the name at its repaired length, so the size agrees with accounted_size() of the
    // decoded record. A name of one invalid byte counts 3, the length of U+FFFD.
    if (!bad) r.size += (is_utf8(name) ? name.size() : utf8_lossy(name).size()) + val.size() + 2;
  }
  if (bad) return std::unexpected(StreamError::corrupt(fmt::format("record at offset {}", offset)));
  // The header bytes stay encoded. They start after the count, which is kept in `header_count`.
  r.headers = ByteView(headers_at, static_cast<std::size_t>(p - headers_at));
  r.transactional = flags & 0x04;
  if (flags & 0x08) r.control = (flags & 0x10) != 0;
  return r;
}

bool is_utf8(ByteView b) {
  // Plain ASCII is the common case; anything else is valid exactly when the repair leaves it.
  for (std::uint8_t c : b)
    if (c >= 0x80) {
      std::string repaired = utf8_lossy(b);
      // The length alone proves nothing: F0 90 80 is a cut-off sequence of three bytes, and its
      // replacement is three bytes too.
      return repaired.size() == b.size() && std::memcmp(repaired.data(), b.data(), b.size()) == 0;
    }
  return true;
}

// High byte first, so that byte order of keys is numeric order for offsets from 0 up, which the
// scans rely on. Offset 258 becomes six zero bytes, then 01 02.
std::string offset_key(std::int64_t offset) {
  std::string k(8, '\0');
  auto u = static_cast<std::uint64_t>(offset);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(u >> (56 - 8 * i));
  return k;
}

std::string utf8_lossy(ByteView b) {
  std::string out;
  out.reserve(b.size());
  static constexpr char kRepl[] = "\xEF\xBF\xBD";
  std::size_t i = 0, n = b.size();
  while (i < n) {
    std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only. The special cases shut out overlong forms after E0 and F0,
    // surrogates after ED and values above U+10FFFF after F4.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // No sequence can start with this byte (80 to C1, F5 to FF), so it is replaced alone.
    if (len == 0) {
      out += kRepl;
      ++i;
      continue;
    }
    // Maximal subpart: consume the valid prefix of the sequence, replace it with one U+FFFD.
    std::size_t j = 1;
    bool ok = true;
    for (; j < len; ++j) {
      if (i + j >= n) { ok = false; break; }
      std::uint8_t cc = b[i + j];
      std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) { ok = false; break; }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += kRepl;
      // `j` is at least 1, so the loop always advances. E2 82 41 gives one U+FFFD for the first
      // two bytes, and 41 is then read afresh as a letter.
      i += j;
    }
  }
  return out;
}

}  // namespace tarvik::stream
