// Whether a source bucket lets anyone read its objects, which decides whether its local copy
// is public. Only a policy that plainly allows everyone s3:GetObject on every object counts:
// making a bucket public that was not is a leak, while the opposite mistake only needs the
// operator's click, so every doubt ends in "private" with a note that says why.

#include <algorithm>

#include "s3/s3_client.hpp"
#include "s3/xml_scan.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::inline migrate {
namespace {

using json::JsonValue;

constexpr std::string_view kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";

// The strings of a value that is a string or an array (other elements ignored).
std::vector<std::string> strings_of(const JsonValue* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) out.push_back(v->as_string());
  if (v->is_array())
    for (const JsonValue& e : v->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool everyone(const JsonValue* principal) {
  if (!principal) return false;
  if (principal->is_string()) return principal->as_string() == "*";
  return contains(strings_of(principal->find("AWS")), "*");
}

}  // namespace

bool acl_grants_all_users(std::string_view acl) {
  for (const std::string& grant : xml_raw_elements(acl, "Grant"))
    if (grant.find(kAllUsers) != std::string::npos) return true;
  return false;
}

PolicyFinding policy_lets_anyone_read(std::string_view policy, std::string_view bucket) {
  PolicyFinding out;
  auto parsed = json::parse_json_value(policy);
  if (!parsed) return out;
  std::vector<const JsonValue*> statements;
  if (const JsonValue* s = parsed->find("Statement")) {
    if (s->is_array())
      for (const JsonValue& e : s->as_array()) statements.push_back(&e);
    else if (s->is_object())
      statements.push_back(s);
  }
  const std::string objects = "arn:aws:s3:::" + std::string(bucket) + "/*";
  bool allows = false, denies = false, leans_public = false;
  for (const JsonValue* st : statements) {
    if (!st->is_object()) continue;
    const JsonValue* effect = st->find("Effect");
    const std::string e = effect && effect->is_string() ? effect->as_string() : "";
    if (e == "Deny") {
      denies = true;
      continue;
    }
    if (e != "Allow" || !everyone(st->find("Principal"))) continue;
    leans_public = true;
    const auto actions = strings_of(st->find("Action"));
    const bool reads = contains(actions, "s3:GetObject") || contains(actions, "s3:*") || contains(actions, "*");
    const auto resources = strings_of(st->find("Resource"));
    const bool every_object = contains(resources, objects) || contains(resources, "*");
    if (reads && every_object && !st->find("Condition")) allows = true;
  }
  if (allows && !denies) {
    out.readable = true;
  } else if (allows) {
    out.hint = "its policy lets anyone read its objects but also denies some access";
  } else if (leans_public) {
    out.hint = "its policy grants everyone something other than reading every object without conditions";
  }
  return out;
}

S3Result<PublicCheck> S3Client::bucket_public(const std::string& bucket) {
  long acl_status = 0, policy_status = 0;
  auto acl = get_subresource(bucket, "acl", &acl_status);
  if (!acl) return std::unexpected(acl.error());
  auto policy = get_subresource(bucket, "policy", &policy_status);
  if (!policy) return std::unexpected(policy.error());

  PublicCheck out;
  PolicyFinding finding;
  if (*policy) finding = policy_lets_anyone_read(**policy, bucket);
  if (finding.readable) {
    out.access = PublicAccess::Public;
    return out;
  }
  // No policy at all (404) is a clear answer; a refused or unserved one is not.
  if (!*policy && policy_status != 404) out.access = PublicAccess::Unknown;
  if (!finding.hint.empty())
    out.note = finding.hint;
  else if (*acl && acl_grants_all_users(**acl))
    out.note = "its access-control list grants something to all users, but its policy does not let anyone read "
               "every object";
  return out;
}

}  // namespace tarvik::migrate
