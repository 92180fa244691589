#pragma once

// Row images of the binary log's rows events, decoded without the server: a table map gives
// each column's type byte and metadata, a rows event the images of the changed rows. Every
// cell comes out as the text (or bytes) that a SELECT of the same column gives, so copied
// and followed rows turn into local values the same way.
//
// Image layout (rows events v1 and v2): per row a null bitmap of one bit per present column,
// then the present, non-null columns in table order, each in its type's packed form:
// integers little-endian; DECIMAL in the packed digit groups of nine with the sign in the
// top bit; DATETIME2, TIMESTAMP2 and TIME2 big-endian with a fraction of (fsp + 1) / 2
// bytes; strings and blobs with a 1- to 4-byte length before them; ENUM and SET as their
// index or bit mask. An update carries two images a row, before and after.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/mysql_types.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

enum class MysqlCharset : std::uint8_t { Utf8, Latin1, Binary, Other };
MysqlCharset mysql_charset_of(std::string_view name);

// What decoding needs of a column beyond the log's type bytes.
struct BinlogColumn {
  std::string name;
  MysqlColumnForm form;
  std::vector<std::string> enum_labels;
  MysqlCharset charset = MysqlCharset::Utf8;
};

// One number per column from a table map's metadata block (0 for types that have none).
SourceResult<std::vector<std::uint16_t>> binlog_column_meta(std::string_view types, std::string_view metadata);

// Whether a table map's type byte and metadata are how a column of the inspected type is
// logged: a column retyped at the source no longer is. Types not known here count as fitting.
bool binlog_type_fits(std::uint8_t type, std::uint16_t meta, const MysqlColumnForm& form);

// The type word of a table map's type byte and metadata, for saying what a column became.
std::string binlog_type_word(std::uint8_t type, std::uint16_t meta);

using BinlogImage = std::vector<std::optional<std::string>>;

// The images of a rows event, in order; an update gives before and after for each row.
// `present` and `present_after` are the events' column bitmaps (`present_after` only for
// updates); a column missing from an image fails the decoding, since following needs whole
// rows.
SourceResult<std::vector<BinlogImage>> decode_binlog_rows(std::string_view types, std::span<const std::uint16_t> meta,
                                                         std::span<const BinlogColumn> columns,
                                                         const unsigned char* present,
                                                         const unsigned char* present_after, std::string_view data);

}  // namespace tarvik::migrate
