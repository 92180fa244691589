// The stored records of the object store, as field tables over the one JSON reader and writer.

#include <charconv>

#include "tarvik-objects/object_store.hpp"

namespace tarvik::inline json {

// An upload's parts: an object whose member names are the part numbers in decimal, in
// ascending numeric order, each an array [sha256, size, etag].
template <>
struct JsonCodec<std::map<std::uint32_t, objects::UploadPart>> {
  // Replaces whatever v held before. An error can leave v with the entries read so far, so the map
  // is of use only after success.
  static JsonResult<void> read(JsonReader& r, std::map<std::uint32_t, objects::UploadPart>& v) {
    v.clear();
    TARVIK_TRY(r.begin_object());
    for (bool first = true;; first = false) {
      // The flag tells the reader whether this is the first member; an empty answer means the
      // object has ended.
      auto key = TARVIK_TRY(r.next_key(first));
      if (!key) break;
      std::uint32_t n = 0;
      // Accepts plain decimal digits only. An empty name or 4294967296 sets ec, and "12x" stops
      // before the end of the text. The range of part numbers is not checked here; upload_part
      // does that before anything is stored.
      auto [end, ec] = std::from_chars(key->data(), key->data() + key->size(), n);
      if (ec != std::errc() || end != key->data() + key->size())
        return std::unexpected(r.error("invalid part number `" + std::string(*key) + "`"));
      objects::UploadPart part;
      TARVIK_TRY(r.begin_array());
      // The array must hold exactly three elements. Each step asks for one more, so the error can
      // name the length at which a short array ended.
      if (!TARVIK_TRY(r.next_element(true))) return std::unexpected(r.error("invalid length 0, expected 3 elements"));
      part.sha256 = TARVIK_TRY(r.read_string());
      if (!TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("invalid length 1, expected 3 elements"));
      part.size = TARVIK_TRY(r.read_u64());
      if (!TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("invalid length 2, expected 3 elements"));
      part.etag = TARVIK_TRY(r.read_string());
      // Here a further element is the error: the array has to end after the etag.
      if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("trailing characters"));
      // If a number occurs twice, as "7" and "07" would, the later entry wins.
      v.insert_or_assign(n, std::move(part));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::map<std::uint32_t, objects::UploadPart>& v) {
    w.begin_object();
    // The map is ordered by number, so 2 is written before 10; sorting the names as text would put
    // "10" first.
    for (const auto& [n, part] : v) {
      w.key(std::to_string(n));
      w.begin_array();
      w.string(part.sha256);
      w.u64(part.size);
      w.string(part.etag);
      w.end_array();
    }
    w.end_object();
  }
};

}  // namespace tarvik::json

namespace tarvik::objects {

using json::Absent;
using json::field;
using json::JsonRecord;

// The table is built once, on the first call, and shared from then on. The names in quotes are the
// stored format: changing one stops existing records from being read as before, while the C++
// member can be renamed freely.
const JsonRecord<Bucket>& Bucket::json_record() {
  static const JsonRecord<Bucket> r("struct Bucket", {
      field("name", &Bucket::name),
      field("createdAt", &Bucket::created_at),
      field("public", &Bucket::is_public).when_absent(Absent::fill_default),
  });
  return r;
}

// One table serves both the current objects and the kept versions. Records without metadata or
// previous still decode, with the default in their place.
const JsonRecord<ObjectInfo>& ObjectInfo::json_record() {
  static const JsonRecord<ObjectInfo> r("struct ObjectInfo", {
      field("bucket", &ObjectInfo::bucket),
      field("key", &ObjectInfo::key),
      field("version", &ObjectInfo::version),
      field("size", &ObjectInfo::size),
      field("etag", &ObjectInfo::etag),
      field("sha256", &ObjectInfo::sha256),
      field("contentType", &ObjectInfo::content_type),
      field("metadata", &ObjectInfo::metadata).when_absent(Absent::fill_default),
      field("lastModified", &ObjectInfo::last_modified),
      field("owner", &ObjectInfo::owner),
      field("previous", &ObjectInfo::previous).when_absent(Absent::fill_default),
  });
  return r;
}

// The parts field goes through the codec above. No field here is marked to be filled with a
// default when absent, unlike in the other two tables.
const JsonRecord<Upload>& Upload::json_record() {
  static const JsonRecord<Upload> r("struct Upload", {
      field("id", &Upload::id),
      field("bucket", &Upload::bucket),
      field("key", &Upload::key),
      field("contentType", &Upload::content_type),
      field("metadata", &Upload::metadata),
      field("owner", &Upload::owner),
      field("startedAt", &Upload::started_at),
      field("parts", &Upload::parts),
  });
  return r;
}

}  // namespace tarvik::objects
