/*
 * Turns the row images of MySQL's binary log into the text that a SELECT would show, one optional
 * text per column. binlog_column_meta first unpacks the table map's metadata into one number per
 * column; decode_binlog_rows then walks the row data, null bitmap first, and hands each cell to a
 * decoder picked by type byte. Cells are packed without separators, so a decoder that takes a
 * wrong number of bytes would shift all that follow, and an error therefore ends the whole decode.
 * The type checks compare a logged type with the inspected column. Nothing is kept between calls.
 */
#include "mysql/binlog_rows.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "tarvik-base/utf8.hpp"

namespace tarvik::inline migrate {
namespace {

// Column type bytes of the binary log.
enum : std::uint8_t {
  // MySQL writes these numbers, so they cannot be renumbered. The three types ending in 2 store
  // big-endian values with an optional fraction, whose digit count is their metadata.
  kTiny = 1, kShort = 2, kLong = 3, kFloat = 4, kDouble = 5, kNull = 6, kTimestamp = 7, kLongLong = 8, kInt24 = 9,
  kDate = 10, kTime = 11, kDateTime = 12, kYear = 13, kNewDate = 14, kVarchar = 15, kBit = 16, kTimestamp2 = 17,
  kDateTime2 = 18, kTime2 = 19, kJson = 245, kNewDecimal = 246, kEnum = 247, kSet = 248, kTinyBlob = 249,
  kMediumBlob = 250, kLongBlob = 251, kBlob = 252, kVarString = 253, kString = 254, kGeometry = 255
};

// A cursor over bytes it does not own. take, le and be check nothing, so a caller must ask have(n)
// first; that also keeps pos_ within the data, on which the subtraction in have depends.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool have(std::size_t n) const { return d_.size() - pos_ >= n; }
  std::string_view take(std::size_t n) {
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // Low byte first: 34 12 gives 0x1234, where be gives 0x3412. Both hold at most 8 bytes.
  std::uint64_t le(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(d_[pos_ + i])} << (8 * i);
    pos_ += n;
    return v;
  }
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::size_t pos() const { return pos_; }
  bool done() const { return pos_ >= d_.size(); }

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
};

// Without a precision, to_chars writes the fewest digits that read back as the same value of type
// T. A float must therefore stay a float: 0.1f gives "0.1", but widened to double it would give a
// long tail.
template <class T>
std::string shortest(T v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

// Pads to two digits but does not cut, so an hour count of 838 stays "838".
std::string two(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

// Plain formatting without a calendar check, because MySQL can store dates such as 0000-00-00.
std::string date_text(unsigned y, unsigned m, unsigned d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, d);
  return buf;
}

// The fraction with as many digits as the column keeps, as a SELECT shows it.
std::string fraction_text(std::uint64_t micros, unsigned fsp) {
  if (fsp == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06llu", static_cast<unsigned long long>(micros % 1000000));
  // Six digits are printed and then cut: 120000 with fsp 3 is ".120000", of which the point and
  // three digits stay.
  return std::string(buf, 1 + std::min(fsp, 6u));
}

// The fraction of DATETIME2, TIMESTAMP2 and TIME2 in microseconds.
std::uint64_t read_fraction(Reader& r, unsigned fsp) {
  // Each stored byte holds two decimal digits. With fsp 3 there are two bytes in units of 100
  // microseconds, so a stored 1234 is 123400. The bytes taken must equal fraction_bytes(fsp),
  // which callers use for their length check.
  switch ((fsp + 1) / 2) {
    case 1: return r.be(1) * 10000;
    case 2: return r.be(2) * 100;
    case 3: return r.be(3);
    default: return 0;
  }
}

std::size_t fraction_bytes(unsigned fsp) { return (fsp + 1) / 2; }

// Latin-1 as MySQL means it (Windows-1252) to UTF-8.
std::string latin1_to_utf8(std::string_view s) {
  static constexpr char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Outside 0x80 to 0x9F a Latin-1 byte is its own code point: 0xE9 is U+00E9. Inside that range
    // the table decides, so 0x80 becomes U+20AC.
    char32_t cp = c;
    if (c >= 0x80 && c < 0xA0) cp = high[c - 0x80];
    append_utf8(out, cp);
  }
  return out;
}

// Reads MySQL's packed DECIMAL: nine digits per four bytes, with the digits left over on each side
// of the point in one to four bytes. DECIMAL(10,2) has 8 digits before the point in 4 bytes and 2
// after it in 1 byte, so 5 in all.
SourceResult<std::string> decimal_text(Reader& r, unsigned precision, unsigned scale) {
  static constexpr int dig2bytes[10] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
  // A precision of 0 is refused here, so size is at least 1 and buf[0] below exists.
  if (precision == 0 || scale > precision || precision > 81) return std::unexpected(std::string("bad DECIMAL metadata"));
  const unsigned intg = precision - scale;
  const unsigned intg0 = intg / 9, intg0x = intg % 9, frac0 = scale / 9, frac0x = scale % 9;
  const std::size_t size = intg0 * 4 + dig2bytes[intg0x] + frac0 * 4 + dig2bytes[frac0x];
  if (!r.have(size)) return std::unexpected(std::string("row image ends inside a DECIMAL"));
  std::string buf(r.take(size));
  // The top bit is set for values that are not negative, and negative ones have all bits inverted.
  // In DECIMAL(4,2) the bytes 7E CD have it clear: flipping it gives FE CD, inverting gives 01 32,
  // which reads as 1 and 50, so "-1.50".
  const bool positive = (static_cast<unsigned char>(buf[0]) & 0x80) != 0;
  buf[0] = static_cast<char>(buf[0] ^ 0x80);
  if (!positive)
    for (char& c : buf) c = static_cast<char>(~c);
  Reader d(buf);
  std::string digits;
  // Reads from the corrected copy and pads to the group's width, because zeros inside a number
  // count: 1000000005 is stored as 1 and 5 and must give "1" and "000000005".
  auto group = [&](std::size_t bytes, unsigned width) {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%0*llu", static_cast<int>(width), static_cast<unsigned long long>(d.be(bytes)));
    digits += tmp;
  };
  // The short group comes first in the integer part but last in the fraction, so that full groups
  // lie next to the point.
  if (intg0x) group(dig2bytes[intg0x], intg0x);
  for (unsigned i = 0; i < intg0; ++i) group(4, 9);
  std::string int_part = digits;
  // For all zeros the search gives npos, min turns that into the full length, and the emptied text
  // becomes "0".
  int_part.erase(0, std::min(int_part.find_first_not_of('0'), int_part.size()));
  if (int_part.empty()) int_part = "0";
  digits.clear();
  for (unsigned i = 0; i < frac0; ++i) group(4, 9);
  if (frac0x) group(dig2bytes[frac0x], frac0x);
  std::string out = int_part;
  if (scale > 0) out += "." + digits;
  // A zero gets no minus sign, whatever its sign bit says.
  const bool zero = out.find_first_not_of("0.") == std::string::npos;
  if (!positive && !zero) out.insert(0, "-");
  return out;
}

// Bit i stands for label i: mask 5 over a, b, c gives "a,c", and mask 0 gives an empty text.
std::string labels_of_mask(std::uint64_t mask, const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size() && i < 64; ++i) {
    if (!(mask & (std::uint64_t{1} << i))) continue;
    if (!out.empty()) out += ',';
    out += labels[i];
  }
  return out;
}

// MariaDB's UUID, INET6 and INET4 are logged as their stored bytes; a SELECT gives their
// text, and a followed row must be the copied row. Like BINARY, the log leaves off their
// trailing zero bytes.
std::optional<std::string> address_text(std::string_view logged, const std::string& base) {
  const std::size_t size = base == "uuid" || base == "inet6" ? 16 : base == "inet4" ? 4 : 0;
  // No value means that this is not one of these types or that the bytes do not fit it;
  // string_text then treats the cell as an ordinary string.
  if (size == 0 || logged.size() > size) return std::nullopt;
  std::string bytes(logged);
  bytes.resize(size, '\0');
  if (base == "uuid") {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
      // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      const auto b = static_cast<unsigned char>(bytes[i]);
      out += digits[b >> 4];
      out += digits[b & 0xf];
    }
    return out;
  }
  const int family = base == "inet6" ? AF_INET6 : AF_INET;
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes.data(), text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// Picks the form by column: address types first, then columns carried as hex, whose bytes pass
// through unchanged, and last text by its character set. An unsupported set is an error, so that
// no wrongly decoded text gets into a row.
SourceResult<std::string> string_text(std::string_view bytes, const BinlogColumn& col) {
  if (auto address = address_text(bytes, col.form.base)) return *address;
  if (col.form.carry == MysqlCarry::Hex) {
    std::string b(bytes);
    // The log leaves off a BINARY column's trailing zero bytes: BINARY(4) holding 61 62 00 00
    // arrives as two bytes and is filled up to four again.
    if (col.form.base == "binary" && b.size() < col.form.width) b.resize(col.form.width, '\0');
    return b;
  }
  switch (col.charset) {
    case MysqlCharset::Utf8:
    case MysqlCharset::Binary: return std::string(bytes);
    case MysqlCharset::Latin1: return latin1_to_utf8(bytes);
    case MysqlCharset::Other: break;
  }
  return std::unexpected("its character set cannot be read from the binary log");
}

// One cell: its type byte, its metadata, its column.
SourceResult<std::string> cell_text(Reader& r, std::uint8_t type, std::uint16_t meta, const BinlogColumn& col) {
  auto need = [&](std::size_t n) -> bool { return r.have(n); };
  const std::string short_row = "row image ends inside the value";
  auto integer = [&](std::size_t bytes) -> SourceResult<std::string> {
    if (!need(bytes)) return std::unexpected(short_row);
    const std::uint64_t raw = r.le(bytes);
    if (col.form.is_unsigned) return std::to_string(raw);
    // Moves the value's sign bit to bit 63 and shifts back, which copies the sign down. A one-byte
    // 0xFE is shifted by 56 and gives -2, or 254 when the column is unsigned.
    const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
    return std::to_string(static_cast<std::int64_t>(raw << shift) >> shift);
  };
  switch (type) {
    case kTiny: return integer(1);
    case kShort: return integer(2);
    case kInt24: return integer(3);
    case kLong: return integer(4);
    case kLongLong: return integer(8);
    case kYear: {
      if (!need(1)) return std::unexpected(short_row);
      const auto v = r.le(1);
      // Years count from 1900, so 125 is 2025; a stored 0 is the zero year and not 1900.
      return std::to_string(v == 0 ? 0 : 1900 + v);
    }
    case kFloat: {
      if (!need(4)) return std::unexpected(short_row);
      // le builds the bit pattern whatever the host's byte order, and memcpy then reads it as a
      // float without a conversion.
      const auto bits = static_cast<std::uint32_t>(r.le(4));
      float f;
      std::memcpy(&f, &bits, 4);
      return shortest(f);
    }
    case kDouble: {
      if (!need(8)) return std::unexpected(short_row);
      const std::uint64_t bits = r.le(8);
      double d;
      std::memcpy(&d, &bits, 8);
      return shortest(d);
    }
    case kNewDecimal: return decimal_text(r, meta >> 8, meta & 0xFF);
    case kDate:
    case kNewDate: {
      if (!need(3)) return std::unexpected(short_row);
      const auto v = r.le(3);
      // Day in 5 bits, month in 4, year above them: 1036399 is 2024 * 512 + 3 * 32 + 15, so
      // 2024-03-15.
      return date_text(static_cast<unsigned>(v >> 9), static_cast<unsigned>((v >> 5) & 15), static_cast<unsigned>(v & 31));
    }
    case kDateTime2: {
      if (!need(5 + fraction_bytes(meta))) return std::unexpected(short_row);
      // The stored number is shifted up by 2^39. Below it are 17 bits of time (5 for the hour, 6
      // each for minute and second), then 5 bits of day, then year * 13 + month. The factor is 13
      // because the month can be 0 to 12: 26315 is 2024 * 13 + 3.
      const std::int64_t packed = static_cast<std::int64_t>(r.be(5)) - 0x8000000000LL;
      const std::uint64_t frac = read_fraction(r, meta);
      const std::int64_t ymd = packed >> 17, hms = packed % (1 << 17);
      const std::int64_t ym = ymd >> 5;
      return date_text(static_cast<unsigned>(ym / 13), static_cast<unsigned>(ym % 13), static_cast<unsigned>(ymd % 32)) +
             " " + two(static_cast<unsigned>(hms >> 12)) + ":" + two(static_cast<unsigned>((hms >> 6) % 64)) + ":" +
             two(static_cast<unsigned>(hms % 64)) + fraction_text(frac, meta);
    }
    case kDateTime: {
      if (!need(8)) return std::unexpected(short_row);
      const std::uint64_t v = r.le(8);
      // The older form is a decimal number: 20240315103000 splits into 20240315 and 103000, so
      // "2024-03-15 10:30:00".
      const std::uint64_t d = v / 1000000, t = v % 1000000;
      return date_text(static_cast<unsigned>(d / 10000), static_cast<unsigned>(d / 100 % 100), static_cast<unsigned>(d % 100)) +
             " " + two(static_cast<unsigned>(t / 10000)) + ":" + two(static_cast<unsigned>(t / 100 % 100)) + ":" +
             two(static_cast<unsigned>(t % 100));
    }
    case kTimestamp2:
    case kTimestamp: {
      const bool v2 = type == kTimestamp2;
      if (!need(4 + (v2 ? fraction_bytes(meta) : 0))) return std::unexpected(short_row);
      // The newer form is big-endian and the older one little-endian.
      const std::uint64_t secs = v2 ? r.be(4) : r.le(4);
      const std::uint64_t frac = v2 ? read_fraction(r, meta) : 0;
      const unsigned fsp = v2 ? meta : 0;
      // A stored zero is MySQL's zero timestamp, not the first second of 1970.
      if (secs == 0 && frac == 0) return "0000-00-00 00:00:00" + fraction_text(0, fsp);
      using namespace std::chrono;
      // The log holds seconds since 1970, so the text comes out in UTC.
      const sys_seconds t{seconds{static_cast<std::int64_t>(secs)}};
      const auto day = floor<days>(t);
      const year_month_day ymd{day};
      const hh_mm_ss<seconds> hms{t - day};
      return date_text(static_cast<unsigned>(static_cast<int>(ymd.year())), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day())) +
             " " + two(static_cast<unsigned>(hms.hours().count())) + ":" + two(static_cast<unsigned>(hms.minutes().count())) +
             ":" + two(static_cast<unsigned>(hms.seconds().count())) + fraction_text(frac, fsp);
    }
    case kTime2: {
      if (!need(3 + fraction_bytes(meta))) return std::unexpected(short_row);
      std::int64_t packed = 0;
      // Each width is brought to one form: hour, minute and second above bit 24, microseconds
      // below it. The code after the switch then needs no cases for the fraction's size.
      switch (fraction_bytes(meta)) {
        case 0: packed = (static_cast<std::int64_t>(r.be(3)) - 0x800000) << 24; break;
        case 1: {
          std::int64_t intpart = static_cast<std::int64_t>(r.be(3)) - 0x800000;
          std::int64_t frac = static_cast<std::int64_t>(r.be(1));
          // A negative time is stored as one number across both parts, so its whole part is one
          // too low. For -00:00:01.50 with fsp 2 the parts read -2 and 206; the step makes them -1
          // and -50, and the sum is minus 1 second and 500000 microseconds.
          if (intpart < 0 && frac) ++intpart, frac -= 0x100;
          packed = (intpart << 24) + frac * 10000;
          break;
        }
        case 2: {
          std::int64_t intpart = static_cast<std::int64_t>(r.be(3)) - 0x800000;
          std::int64_t frac = static_cast<std::int64_t>(r.be(2));
          if (intpart < 0 && frac) ++intpart, frac -= 0x10000;
          packed = (intpart << 24) + frac * 100;
          break;
        }
        // With three fraction bytes the six bytes form one number already in microseconds, so
        // removing the offset is enough.
        default: packed = static_cast<std::int64_t>(r.be(6)) - 0x800000000000LL; break;
      }
      const bool neg = packed < 0;
      if (neg) packed = -packed;
      // The hour has ten bits because a TIME can reach 838 hours.
      const std::int64_t hms = packed >> 24, frac = packed % (1 << 24);
      return std::string(neg ? "-" : "") + two(static_cast<unsigned>((hms >> 12) % (1 << 10))) + ":" +
             two(static_cast<unsigned>((hms >> 6) % 64)) + ":" + two(static_cast<unsigned>(hms % 64)) +
             fraction_text(static_cast<std::uint64_t>(frac), meta);
    }
    case kTime: {
      if (!need(3)) return std::unexpected(short_row);
      // Extends the sign of a 24-bit number whose decimal digits are hours, minutes and seconds:
      // -13005 gives "-01:30:05".
      std::int64_t v = static_cast<std::int64_t>(r.le(3) << 40) >> 40;
      const bool neg = v < 0;
      if (neg) v = -v;
      return std::string(neg ? "-" : "") + two(static_cast<unsigned>(v / 10000)) + ":" + two(static_cast<unsigned>(v / 100 % 100)) +
             ":" + two(static_cast<unsigned>(v % 100));
    }
    case kBit: {
      // The low byte counts whole bytes and the high byte the bits left over: BIT(10) has 1 and 2,
      // so two bytes. The value is given as a decimal number, and more than 8 bytes would not fit
      // it.
      const std::size_t bytes = (meta & 0xFF) + ((meta >> 8) ? 1 : 0);
      if (bytes > 8 || !need(bytes)) return std::unexpected(short_row);
      return std::to_string(r.be(bytes));
    }
    case kVarchar:
    case kVarString: {
      // The metadata is the column's greatest length in bytes, not this value's length. From 256
      // up each value has a two-byte length, even a short one.
      const std::size_t prefix = meta < 256 ? 1 : 2;
      if (!need(prefix)) return std::unexpected(short_row);
      const std::size_t len = r.le(prefix);
      if (!need(len)) return std::unexpected(short_row);
      return string_text(r.take(len), col);
    }
    case kString:
    case kEnum:
    case kSet: {
      const unsigned b0 = meta >> 8, b1 = meta & 0xFF;
      unsigned real = b0, len = b1;
      // Lengths above 255 hide their two high bits, inverted, in bits 4 and 5 of the type byte.
      // For 1020 bytes the metadata is 0xCEFC: 0xCE has both bits clear, so the length is 0xFC +
      // 0x300 = 1020 and the type 0xCE | 0x30 = 0xFE, kString.
      if ((b0 & 0x30) != 0x30) {
        len = b1 | (((b0 & 0x30) ^ 0x30) << 4);
        real = b0 | 0x30;
      }
      if (real == kEnum) {
        if (len == 0 || len > 2 || !need(len)) return std::unexpected(short_row);
        const auto index = r.le(len);
        // Labels count from 1. Index 0 is the empty text MySQL stores for an invalid ENUM value.
        if (index == 0) return std::string();
        if (index > col.enum_labels.size()) return std::unexpected("ENUM index " + std::to_string(index) + " has no label");
        return col.enum_labels[index - 1];
      }
      if (real == kSet) {
        // For a SET the length is the size of its bit mask, at most 8 bytes for 64 labels.
        if (len == 0 || len > 8 || !need(len)) return std::unexpected(short_row);
        return labels_of_mask(r.le(len), col.form.set_labels);
      }
      const std::size_t prefix = len < 256 ? 1 : 2;
      if (!need(prefix)) return std::unexpected(short_row);
      const std::size_t n = r.le(prefix);
      if (!need(n)) return std::unexpected(short_row);
      return string_text(r.take(n), col);
    }
    case kBlob:
    case kTinyBlob:
    case kMediumBlob:
    case kLongBlob:
    case kGeometry: {
      // For blobs the metadata is the size of the length prefix itself, 1 to 4 bytes.
      const std::size_t prefix = meta;
      if (prefix < 1 || prefix > 4 || !need(prefix)) return std::unexpected(short_row);
      const std::size_t n = r.le(prefix);
      if (!need(n)) return std::unexpected(short_row);
      return string_text(r.take(n), col);
    }
    case kJson: return std::unexpected(std::string("MySQL's binary JSON cannot be read from the binary log"));
    default: break;
  }
  return std::unexpected("column type " + std::to_string(type) + " cannot be read from the binary log");
}

// How many metadata bytes the table map holds for a type. A wrong count here would shift the
// metadata of each later column.
std::size_t meta_bytes(std::uint8_t type) {
  switch (type) {
    case kFloat: case kDouble: case kBlob: case kTinyBlob: case kMediumBlob: case kLongBlob: case kGeometry:
    case kJson: case kTimestamp2: case kDateTime2: case kTime2:
      return 1;
    case kVarchar: case kVarString: case kBit: case kNewDecimal: case kString: case kEnum: case kSet:
      return 2;
    default: return 0;
  }
}

// Bits count from the low end of each byte: column 10 is bit 2 of byte 1.
bool bit_set(const unsigned char* map, std::size_t i) { return (map[i / 8] >> (i % 8)) & 1; }

// The real type of a CHAR, ENUM or SET column, which the table map folds into the metadata
// of its string type byte.
std::uint8_t real_string_type(std::uint8_t type, std::uint16_t meta) {
  // Undoes the same folding as cell_text does for kString, so the two must stay in step.
  if (type != kString) return type;
  const unsigned b0 = meta >> 8;
  return static_cast<std::uint8_t>((b0 & 0x30) != 0x30 ? b0 | 0x30 : b0);
}

}  // namespace

// Tells whether a logged type can belong to the inspected column, so that a table altered in
// between is noticed. It works on the unfolded type; otherwise CHAR, ENUM and SET would look
// alike.
bool binlog_type_fits(std::uint8_t type, std::uint16_t meta, const MysqlColumnForm& form) {
  const std::uint8_t t = real_string_type(type, meta);
  const std::string& b = form.base;
  const auto any_of = [t](std::initializer_list<std::uint8_t> codes) { return std::ranges::find(codes, t) != codes.end(); };
  if (b == "tinyint" || b == "bool" || b == "boolean") return t == kTiny;
  if (b == "smallint") return t == kShort;
  if (b == "mediumint") return t == kInt24;
  if (b == "int" || b == "integer") return t == kLong;
  if (b == "bigint") return t == kLongLong;
  if (b == "float") return t == kFloat;
  if (b == "double" || b == "real") return t == kDouble;
  if (b == "decimal" || b == "numeric" || b == "dec" || b == "fixed") return t == kNewDecimal;
  if (b == "date") return any_of({kDate, kNewDate});
  if (b == "datetime") return any_of({kDateTime, kDateTime2});
  if (b == "timestamp") return any_of({kTimestamp, kTimestamp2});
  if (b == "time") return any_of({kTime, kTime2});
  if (b == "year") return t == kYear;
  if (b == "bit") return t == kBit;
  if (b == "enum") return t == kEnum;
  if (b == "set") return t == kSet;
  if (b == "char" || b == "binary") return t == kString;
  if (b == "varchar" || b == "varbinary") return any_of({kVarchar, kVarString});
  // The exact blob width is not compared. A json column may be logged as a blob, since JSON is a
  // text type in MariaDB.
  if (b == "tinytext" || b == "text" || b == "mediumtext" || b == "longtext" || b == "tinyblob" || b == "blob" ||
      b == "mediumblob" || b == "longblob" || b == "json")
    return any_of({kBlob, kTinyBlob, kMediumBlob, kLongBlob, kJson});
  if (b == "geometry" || b == "point" || b == "linestring" || b == "polygon" || b == "multipoint" ||
      b == "multilinestring" || b == "multipolygon" || b == "geometrycollection")
    return t == kGeometry;
  // A base not listed here, such as uuid or inet6, is let through without a check.
  return true;
}

// The type as a word for people to read. Types that share a form share a word, so it cannot be
// turned back into the type byte.
std::string binlog_type_word(std::uint8_t type, std::uint16_t meta) {
  switch (real_string_type(type, meta)) {
    case kTiny: return "tinyint";
    case kShort: return "smallint";
    case kInt24: return "mediumint";
    case kLong: return "int";
    case kLongLong: return "bigint";
    case kFloat: return "float";
    case kDouble: return "double";
    case kNewDecimal: return "decimal";
    case kDate: case kNewDate: return "date";
    case kDateTime: case kDateTime2: return "datetime";
    case kTimestamp: case kTimestamp2: return "timestamp";
    case kTime: case kTime2: return "time";
    case kYear: return "year";
    case kBit: return "bit";
    case kEnum: return "enum";
    case kSet: return "set";
    case kString: return "char";
    case kVarchar: case kVarString: return "varchar";
    case kBlob: case kTinyBlob: case kMediumBlob: case kLongBlob: return "text or blob";
    case kJson: return "json";
    case kGeometry: return "geometry";
    default: return "type " + std::to_string(type);
  }
}

MysqlCharset mysql_charset_of(std::string_view name) {
  std::string n(name);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  std::ranges::transform(n, n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (n.empty() || n == "binary") return MysqlCharset::Binary;
  // The prefix covers utf8mb3 and utf8mb4, and ASCII text is valid UTF-8 as it stands.
  if (n.starts_with("utf8") || n == "ascii") return MysqlCharset::Utf8;
  if (n == "latin1") return MysqlCharset::Latin1;
  return MysqlCharset::Other;
}

// Walks the packed metadata in column order and returns one entry per column, 0 for types that
// have none, so that the result can be indexed like types. Bytes left over at the end are ignored.
SourceResult<std::vector<std::uint16_t>> binlog_column_meta(std::string_view types, std::string_view metadata) {
  std::vector<std::uint16_t> out;
  out.reserve(types.size());
  Reader r(metadata);
  for (const char t : types) {
    const auto type = static_cast<std::uint8_t>(t);
    const std::size_t n = meta_bytes(type);
    if (!r.have(n)) return std::unexpected(std::string("the table map's metadata is shorter than its columns need"));
    // A VARCHAR's two bytes are one little-endian length. The other two-byte kinds are two
    // separate values, read so that the first ends up in the high byte: DECIMAL(10,2) is 0A 02 and
    // becomes 0x0A02, which cell_text splits again.
    if (n == 0) out.push_back(0);
    else if (n == 1) out.push_back(static_cast<std::uint16_t>(r.le(1)));
    else if (type == kVarchar || type == kVarString) out.push_back(static_cast<std::uint16_t>(r.le(2)));
    else out.push_back(static_cast<std::uint16_t>(r.be(2)));
  }
  return out;
}

// types, meta and columns must line up by position, since row data names no columns. present and
// present_after are column bitmaps, and a null one is skipped. Images are returned in the order
// logged, so an update gives the row before and then the row after.
SourceResult<std::vector<BinlogImage>> decode_binlog_rows(std::string_view types, std::span<const std::uint16_t> meta,
                                                         std::span<const BinlogColumn> columns,
                                                         const unsigned char* present,
                                                         const unsigned char* present_after, std::string_view data) {
  const std::size_t n = types.size();
  if (columns.size() != n || meta.size() != n)
    return std::unexpected("the binary log has " + std::to_string(n) + " columns where inspection found " +
                           std::to_string(columns.size()) + ": the table changed since");
  // Each column must be present. The null bitmap has bits just for present columns, so the indexes
  // below would be wrong for a partial row.
  for (const unsigned char* map : {present, present_after}) {
    if (!map) continue;
    for (std::size_t i = 0; i < n; ++i)
      if (!bit_set(map, i)) return std::unexpected(std::string("the binary log holds partial rows: set binlog_row_image = FULL"));
  }
  std::vector<BinlogImage> images;
  Reader r(data);
  // One bit per column, rounded up to whole bytes: 10 columns take 2.
  const std::size_t null_bytes = (n + 7) / 8;
  while (!r.done()) {
    if (!r.have(null_bytes)) return std::unexpected(std::string("row image ends inside its null bitmap"));
    const std::string nulls(r.take(null_bytes));
    BinlogImage image(n);
    for (std::size_t i = 0; i < n; ++i) {
      // A null cell has no bytes in the data, so nothing is read and its entry stays as
      // constructed.
      if (bit_set(reinterpret_cast<const unsigned char*>(nulls.data()), i)) continue;
      auto cell = cell_text(r, static_cast<std::uint8_t>(types[i]), meta[i], columns[i]);
      // Without this cell's length the next cell cannot be found, so the images decoded so far are
      // given up too.
      if (!cell) return std::unexpected(columns[i].name + ": " + cell.error());
      image[i] = std::move(*cell);
    }
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace tarvik::migrate
