// The two JSON forms of a job: the job file (every member in the record's order, laid out
// with two spaces per level) and the reply form (a generic value, members sorted by name).

#include <string>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::inline migrate {
namespace {

// Lays compact JSON out with every member and element on a line of its own. Strings are
// copied as the writer escaped them; an empty container stays "[]" or "{}".
std::string indent_compact(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2 + 16);
  std::size_t level = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(2 * level, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '"': {
        std::size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          ++level;
          newline();
        }
        break;
      case '}':
      case ']':
        --level;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The compact form read back as a generic value: its objects sort their members by name.
template <class T>
JsonValue generic_of(const T& record) {
  auto value = parse_json_value(lossy_utf8(encode_json(record)));
  // The writer's own output always reads back; a failure here would be a writer fault.
  return value ? std::move(*value) : JsonValue();
}

}  // namespace

// A source's error text or file name may hold bytes that are not UTF-8. The writer copies them
// as they are, and a reader would then refuse the whole job (its reply, or its file after a
// restart), so they become U+FFFD first.
std::string job_file_text(const Job& job) { return indent_compact(lossy_utf8(encode_json(job))); }

JsonResult<Job> parse_job_file(std::string_view text) { return decode_json<Job>(text); }

JsonValue job_to_json(const Job& job) { return generic_of(job); }

JsonValue schema_to_json(const SourceSchema& schema) { return generic_of(schema); }

}  // namespace tarvik::migrate
