/*
 * Pins down the JSON text of catalog records: the exact bytes that encoding writes, and which
 * texts decoding takes or refuses, with the full error message. Two builders supply a sparse and a
 * well-filled table, and the tests encode them, decode the text and compare the result with ==.
 * Refused texts go through one helper that turns a decode result into a string, so accepted and
 * refused cases sit in the same tables. The tests share no mutable state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/catalog/routine_def.hpp"
#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/catalog/view_def.hpp"

using namespace tarvik;

namespace {

// Folds both outcomes into one string: "ok" for a text that decodes, otherwise the message without
// its error code. The decoded value is dropped, so an "ok" row proves only that the text was
// accepted, not what was read from it.
template <class T>
std::string read_error(std::string_view text) {
  auto v = decode_json<T>(text);
  return v ? std::string("ok") : v.error().message;
}

// The byte-for-byte test spells out this table in a literal, so a change to any value here must be
// made there too. full_table starts from it as well.
TableDef plain_table() {
  TableDef t;
  t.id = 7;
  t.name = "users";
  // Filled by position: the values land in the order name, type, not_null, default, serial,
  // declared, dims, geo. Reordering the struct's members would shift them, sometimes without a
  // compile error, because neighbouring members can have compatible types.
  ColumnDef id{"id", DataType::Int, true, std::nullopt, true, "serial", std::nullopt, std::nullopt};
  ColumnDef name{"name", DataType::Text, false, "'x'", false, std::nullopt, std::nullopt, std::nullopt};
  t.columns = {id, name};
  t.primary_key = {"id"};
  t.next_index_id = 1;
  t.created_at = "2024-01-01T00:00:00Z";
  return t;
}

// Fills the lists and options that plain_table leaves empty, choosing values whose written form
// differs from the obvious one: unsorted grants, a NaN in an extent, and empty entries inside
// lists.
TableDef full_table() {
  TableDef t = plain_table();
  t.columns.push_back({"emb", DataType::Vector, false, std::nullopt, false, "vector(3)", 3u, std::nullopt});
  t.columns.push_back({"at", DataType::Geography, false, std::nullopt, false, std::nullopt, std::nullopt, GeoMod{"POINT", 4326}});
  // A modifier that is present but has no kind must still be written as an object with
  // "kind":null. That is different from a column without a modifier, where the geo key is left
  // out.
  t.columns.push_back({"g", DataType::Geometry, false, std::nullopt, false, std::nullopt, std::nullopt, GeoMod{std::nullopt, -1}});
  // The list of expression types holds an empty entry, which has to survive as null within the
  // array so that later entries keep their places.
  t.uniques = {UniqueDef{1, "users_name_key", {"name"}, {"lower(name)"}, {DataType::Text, std::nullopt}, "id > 0"}};
  IndexMethod hnsw{IndexMethod::Kind::Hnsw, Metric::Cosine, 16, 64, {}};
  // JSON has no NaN, so this element is expected as null in the text. The comparison after the
  // round trip also needs an equality that matches NaN with NaN, which plain == on doubles does
  // not do.
  IndexMethod spatial{IndexMethod::Kind::Spatial, Metric::L2, 0, 0, {-180, std::nan(""), 180, 90}};
  t.indexes = {IndexDef{2, "emb_idx", {"emb"}, {}, {}, std::nullopt, hnsw, {}},
               IndexDef{3, "at_idx", {"at"}, {}, {}, std::nullopt, spatial, {"name"}}};
  t.foreign_keys = {ForeignKeyDef{"fk", {"id"}, "orgs", {"id"}, FkAction::Cascade, FkAction::NoAction}};
  t.checks = {CheckDef{"c1", "id > 0"}};
  t.rls_enabled = true;
  t.policies = {PolicyDef{"p", PolicyCommand::Select, {"reader"}, "tenant = current_user", std::nullopt}};
  // Given out of order on purpose. The text must list Alice before bob, since upper case sorts
  // before lower case, and "all" before "select", whatever the order here.
  t.grants = {{"bob", {Privilege::Select, Privilege::All}}, {"Alice", {Privilege::Insert}}};
  // The unique and the two indexes above carry ids 1, 2 and 3, drawn from one sequence, so 4 is
  // the first unused id.
  t.next_index_id = 4;
  t.materialized = MaterializedDef{"select 1", {"orgs"}, false};
  t.triggers = {TriggerDef{"tr", TriggerTiming::InsteadOf, {TriggerEvent::Update, TriggerEvent::Insert}, {"name"}, true,
                           std::nullopt, "audit", {"'a'"}, true, "2024-01-02T00:00:00Z"}};
  return t;
}

}  // namespace

// Shows the two treatments of empty members. An empty default is written as null, and empty lists
// such as uniques stay as [], but declared, dims, geo, materialized and triggers vanish from the
// text when they are unset.
TEST(CatalogRecords, PlainTableIsWrittenByteForByte) {
  std::string text = encode_table_def(plain_table());
  EXPECT_EQ(text,
            R"({"id":7,"name":"users","columns":[{"name":"id","type":"int","not_null":true,"default":null,)"
            R"("serial":true,"declared":"serial"},{"name":"name","type":"text","not_null":false,"default":"'x'",)"
            R"("serial":false}],"primary_key":["id"],"uniques":[],"indexes":[],"foreign_keys":[],"checks":[],)"
            R"("rls_enabled":false,"policies":[],"grants":{},"next_index_id":1,"created_at":"2024-01-01T00:00:00Z"})");
  auto back = decode_table_def(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, plain_table());
}

TEST(CatalogRecords, FullTableRoundTrips) {
  TableDef t = full_table();
  std::string text = encode_table_def(t);
  // Looks for fragments instead of the whole text, so a failure names the part that differs. Each
  // fragment includes its neighbouring keys, which fixes the key order within that object too.
  for (std::string_view part : {R"("geo":{"kind":"POINT","srid":4326})", R"("geo":{"kind":null,"srid":-1})", R"("dims":3)",
                                R"({"kind":"hnsw","metric":"cosine","m":16,"ef_construction":64})",
                                R"({"kind":"spatial","extent":[-180.0,null,180.0,90.0]})",
                                R"("grants":{"Alice":["insert"],"bob":["all","select"]})", R"("events":["update","insert"])",
                                R"x("exprs":["lower(name)"],"expr_types":["text",null],"predicate":"id > 0")x",
                                R"("include":["name"])", R"("materialized":{"sql":"select 1","depends":["orgs"],"populated":false})"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // The triggers come last in a table and created_at comes last in a trigger, so the text ends by
  // closing the trigger, the list and the table.
  EXPECT_TRUE(text.ends_with(R"("created_at":"2024-01-02T00:00:00Z"}]})"));
  auto back = decode_table_def(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, t);
  // Encoding again catches a difference that == might pass over, and shows that the written form
  // is stable.
  EXPECT_EQ(encode_table_def(*back), text);
  // Surrounding white space is fine; anything else after the record is not.
  EXPECT_TRUE(decode_table_def(" \n" + text + " \r\n\t"));
  EXPECT_EQ(decode_table_def(text + "x").error().message, "trailing characters");
  // load_record reports a bad text as a stored-data error: it puts "corrupt record: " before the
  // decoder's message and adds the position. The column depends on the length of the text, so only
  // the start of the message is compared.
  auto loaded = load_record<TableDef>(text + ",");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, "XX000");
  EXPECT_TRUE(loaded.error().message.starts_with("corrupt record: trailing characters at line 1 column "));
}

TEST(CatalogRecords, TableReadingRules) {
  // Left without its closing brace so that each case can append members. It omits indexes,
  // materialized and triggers, the three members that may be absent.
  const std::string head = R"({"id":1,"name":"t","columns":[],"primary_key":[],"uniques":[],"foreign_keys":[],"checks":[],)"
                           R"("rls_enabled":false,"policies":[],"grants":{},"next_index_id":1,"created_at":"c")";
  auto t = decode_table_def(head + "}");
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(t->indexes.empty() && t->triggers.empty() && !t->materialized);
  EXPECT_TRUE(decode_table_def(head + R"(,"materialized":null})"));
  // Several members are absent here; the message names the first one in the record's own order.
  EXPECT_EQ(read_error<TableDef>(R"({"id":1})"), "missing field `name`");
  // The head already has an equal grants member. A repeated key is refused even when both values
  // agree.
  EXPECT_EQ(read_error<TableDef>(head + R"(,"grants":{}})"), "duplicate field `grants`");
  // 4294967296 is 2^32, one more than the largest u32. The next case shows that 1.0 is refused by
  // its type, although its value is whole.
  EXPECT_EQ(read_error<TableDef>(R"({"id":4294967296})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error<TableDef>(R"({"id":1.0})"), "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(read_error<TableDef>("[]"), "invalid length 0, expected struct TableDef with 15 elements");
  EXPECT_EQ(read_error<TableDef>(R"("t")"), "invalid type: string \"t\", expected struct TableDef");
  // Positionally the trailing members with defaults may be left off.
  EXPECT_EQ(read_error<TableDef>(R"([1,"t",[],[],[],[],[],[],false,[],{},1,"c"])"), "ok");
  EXPECT_EQ(read_error<TableDef>(R"([1,"t",[],[],[],[],[],[],false,[],{},1,"c",null,[],1])"), "trailing characters");

  // Grant maps: privileges collapse and order by variant; a later role replaces an earlier one.
  auto g = decode_table_def(head + R"(,"grants":{"b":["delete","select","select"],"a":[],"a":["all"]}})");
  ASSERT_FALSE(g);  // "grants" given twice
  // The same clash with the two grants members in the other order: substr(1) drops the head's
  // opening brace so that its members follow the one given first.
  auto g2 = decode_table_def(std::string(R"({"grants":{"b":["delete","select","select"],"a":[]},)") + head.substr(1) +
                             "}");
  ASSERT_FALSE(g2);
  TableDef gt = plain_table();
  // Decoded as a map on its own, because the rule about repeated keys differs here: a table
  // refuses a repeated member, while a grant map keeps the last value for a repeated role. Role c
  // is given "all" and then "insert", and ends with "insert" alone.
  auto gv = decode_json<GrantMap>(R"({"b":["delete","select","select"],"a":[],"c":["all"],"c":["insert"]})");
  ASSERT_TRUE(gv);
  gt.grants = *gv;
  // Role b was read as delete, select, select and is written as select, delete. The order is that
  // of the enum's variants, not of the alphabet.
  EXPECT_NE(encode_table_def(gt).find(R"("grants":{"a":[],"b":["select","delete"],"c":["insert"]})"), std::string::npos);
}

TEST(CatalogRecords, PartsReadingRules) {
  struct Case {
    std::string_view text, error;
  };
  // The method is chosen by its kind member, which may stand anywhere in the object, so the other
  // members cannot be judged until it is found. Members the chosen kind does not use are ignored,
  // as with a metric on btree. In the array form the tag comes first and is not counted:
  // ["hnsw","l2"] is reported as length 1, where three elements must follow the tag.
  const Case index_cases[] = {
      {R"({"id":1,"name":"i","columns":["a"]})", "ok"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":"hnsw","metric":"l2","m":16}})", "missing field `ef_construction`"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"m":16,"kind":"hnsw","ef_construction":64,"metric":"l1","extra":1}})", "ok"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"metric":"l2","m":16,"ef_construction":64,"kind":"hnsw"}})", "ok"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":"btree","metric":"l2"}})", "ok"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":"hash"}})", "unknown variant `hash`, expected one of `btree`, `hnsw`, `spatial`"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{}})", "missing field `kind`"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":"btree","kind":"btree"}})", "duplicate field `kind`"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":"hnsw","metric":{"cosine":null},"m":1,"ef_construction":2}})", "ok"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":"hnsw","metric":5,"m":1,"ef_construction":2}})", "invalid type: integer `5`, expected string or map"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":"hnsw","metric":{},"m":1,"ef_construction":2}})", "invalid value: map, expected map with a single key"},
      {R"({"id":1,"name":"i","columns":["a"],"method":{"kind":"spatial","extent":[1,2,3]}})", "invalid length 3, expected an array of length 4"},
      {R"({"id":1,"name":"i","columns":["a"],"method":["hnsw","l2",16,64]})", "ok"},
      {R"({"id":1,"name":"i","columns":["a"],"method":["hnsw","l2"]})", "invalid length 1, expected struct variant IndexMethod::Hnsw with 3 elements"},
      {R"({"id":1,"name":"i","columns":["a"],"method":[]})", "missing field `kind`"},
      {R"({"id":1,"name":"i","columns":["a"],"method":"btree"})", "invalid type: string \"btree\", expected internally tagged enum IndexMethod"},
      {R"([1,"i",["a"]])", "invalid type: sequence, expected struct IndexDef"},
      {R"({"id":1,"name":"i","columns":["a"],"exprs":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : index_cases) EXPECT_EQ(read_error<IndexDef>(c.text), c.error) << c.text;
  // With no method given the index is a Btree. A null inside expr_types is an empty entry, whereas
  // null in place of a whole list, as for exprs above, is refused.
  auto idx = decode_json<IndexDef>(R"({"id":1,"name":"i","columns":["a"],"expr_types":["int",null]})");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->method.kind, IndexMethod::Kind::Btree);
  EXPECT_EQ(idx->expr_types, (std::vector<std::optional<DataType>>{DataType::Int, std::nullopt}));

  EXPECT_EQ(read_error<UniqueDef>(R"({"id":1,"name":"u","columns":[],"exprs":[],"exprs":[]})"), "duplicate field `exprs`");
  // Empty exprs, expr_types and predicate leave no trace in the text, unlike columns, which is
  // written even when empty.
  UniqueDef u{1, "u", {"a"}, {}, {}, std::nullopt};
  EXPECT_EQ(encode_json(u), R"({"id":1,"name":"u","columns":["a"]})");

  // Variant names are matched exactly, including case, and the message lists the accepted
  // spellings in variant order.
  const Case enum_cases[] = {
      {R"({"name":"f","columns":[],"ref_table":"t","ref_columns":[],"on_delete":"no_action","on_update":"set_null"})", "ok"},
      {R"({"name":"f","columns":[],"ref_table":"t","ref_columns":[],"on_delete":"NO_ACTION","on_update":"set_null"})",
       "unknown variant `NO_ACTION`, expected one of `no_action`, `restrict`, `cascade`, `set_null`"},
  };
  for (const auto& c : enum_cases) EXPECT_EQ(read_error<ForeignKeyDef>(c.text), c.error);
  // Stops right after the timing key, so each case supplies the value and the closing brace.
  const std::string trig = R"({"name":"t","events":[],"columns":[],"row":true,"when":null,"function":"f","args":[],"enabled":true,"created_at":"c","timing":)";
  EXPECT_EQ(read_error<TriggerDef>(trig + R"("Before"})"), "unknown variant `Before`, expected one of `before`, `after`, `instead_of`");
  // A variant may also be written as an object with the variant as its single key and null as the
  // value.
  auto io = decode_json<TriggerDef>(trig + R"({"instead_of":null}})");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->timing, TriggerTiming::InsteadOf);
  auto esc = decode_json<TriggerDef>(trig + R"("\u0062efore"})");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->timing, TriggerTiming::Before);
  EXPECT_EQ(read_error<ColumnDef>(R"({"name":"c","type":"integer","not_null":false,"default":null,"serial":false})"),
            "unknown variant `integer`, expected one of `bool`, `int`, `float`, `numeric`, `text`, `date`, `timestamp`, "
            "`json`, `vector`, `geometry`, `geography`");
  // Five elements are enough because declared, dims and geo have defaults. With four, serial is
  // missing, and the message still counts all eight places.
  EXPECT_EQ(read_error<ColumnDef>(R"(["c","int",false,null,false])"), "ok");
  EXPECT_EQ(read_error<ColumnDef>(R"(["c","int",false,null])"), "invalid length 4, expected struct ColumnDef with 8 elements");
  EXPECT_EQ(read_error<GeoMod>(R"(["POINT"])"), "invalid length 1, expected struct GeoMod with 2 elements");
  EXPECT_EQ(read_error<PolicyDef>(R"({"name":"p","command":"select","roles":[]})"), "ok");
  // Reading accepts the members in any order, while writing restores a fixed order with kind
  // first.
  EXPECT_EQ(encode_json(*decode_json<IndexMethod>(R"({"ef_construction":64,"kind":"hnsw","m":16,"metric":"l2"})")),
            R"({"kind":"hnsw","metric":"l2","m":16,"ef_construction":64})");
  // to_json produces a value whose dump sorts its keys by name, so its text differs from that of
  // encode_json for the same method. The two forms are not interchangeable byte for byte.
  EXPECT_EQ(IndexMethod({IndexMethod::Kind::Hnsw, Metric::L1, 8, 32, {}}).to_json().dump(),
            R"({"ef_construction":32,"kind":"hnsw","m":8,"metric":"l1"})");
}

TEST(CatalogRecords, ViewsAndRoutines) {
  // The last member is empty and so adds nothing to the expected text after created_at.
  ViewDef v{"v", "select 1", {"a"}, {"t"}, {{"public", {Privilege::Select}}}, "c", {}};
  std::string vt = encode_view_def(v);
  EXPECT_EQ(vt, R"({"name":"v","sql":"select 1","columns":["a"],"depends":["t"],"grants":{"public":["select"]},"created_at":"c"})");
  EXPECT_EQ(*decode_view_def(vt), v);

  // Members not set here show their defaults in the expected text: not a procedure, volatile, not
  // strict, not a security definer, and execute null.
  RoutineDef r;
  r.name = "f";
  r.args = {RoutineArg{"x", DataType::Int, ArgMode::In, std::nullopt}, RoutineArg{std::nullopt, DataType::Text, ArgMode::InOut, "'a'"}};
  r.returns.kind = RoutineReturn::Kind::Scalar;
  r.returns.ty = DataType::Int;
  r.language = "sql";
  r.body = "select $1";
  r.created_at = "c";
  std::string rt = encode_routine_def(r);
  EXPECT_EQ(rt, R"({"name":"f","procedure":false,"args":[{"name":"x","type":"int","mode":"in","default":null},)"
                R"({"name":null,"type":"text","mode":"inout","default":"'a'"}],"returns":{"kind":"scalar","ty":"int"},)"
                R"("language":"sql","body":"select $1","volatility":"volatile","strict":false,"security_definer":false,)"
                R"("execute":null,"created_at":"c"})");
  EXPECT_EQ(*decode_routine_def(rt), r);
  RoutineDef table_fn = r;
  // A table result is written without ty, so the text cannot carry the Text given here. The round
  // trip holds only if the decoded value still compares equal to one with Text.
  table_fn.returns = RoutineReturn{RoutineReturn::Kind::Table, DataType::Text, {{"id", DataType::Int}, {"name", DataType::Text}}, true};
  table_fn.execute = std::set<std::string>{"b", "a"};
  std::string tt = encode_routine_def(table_fn);
  // Result columns are written as two-element arrays of name and type, not as objects. The same
  // shape explains the "tuple of size 2" message further down.
  EXPECT_NE(tt.find(R"("returns":{"kind":"table","columns":[["id","int"],["name","text"]],"set":true})"), std::string::npos);
  EXPECT_NE(tt.find(R"("execute":["a","b"])"), std::string::npos);
  EXPECT_EQ(*decode_routine_def(tt), table_fn);

  // "execute" absent, null, or with repeats.
  std::string no_exec = rt;
  no_exec.erase(no_exec.find(R"("execute":null,)"), std::string_view(R"("execute":null,)").size());
  EXPECT_FALSE(decode_routine_def(no_exec)->execute);
  std::string dup_exec = rt;
  // The search includes the key that follows, because an argument's default is also null and comes
  // earlier in the text. Only the four characters of null are replaced.
  dup_exec.replace(dup_exec.find("null,\"created_at"), 4, R"(["b","a","a"])");
  EXPECT_EQ(decode_routine_def(dup_exec)->execute, (std::set<std::string>{"a", "b"}));

  struct Case {
    std::string_view text, error;
  };
  // These follow the same tag rules as index methods. A trigger ignores a stray ty, a scalar
  // demands it, and ["scalar"] has length 0 because the tag is not counted.
  const Case returns[] = {
      {R"({"kind":"scalar"})", "missing field `ty`"},
      {R"({"ty":"int","kind":"scalar"})", "ok"},
      {R"({"kind":"trigger","ty":"int"})", "ok"},
      {R"({"kind":"table","columns":[["a","int","x"]],"set":false})", "invalid length 3, expected a tuple of size 2"},
      {R"({"kind":"table","set":false})", "missing field `columns`"},
      {R"({"kind":"set_of","ty":"int","ty":"int"})", "duplicate field `ty`"},
      {R"({"kind":"proc"})", "unknown variant `proc`, expected one of `void`, `scalar`, `set_of`, `table`, `trigger`"},
      {R"(["scalar"])", "invalid length 0, expected struct variant RoutineReturn::Scalar with 1 element"},
      {R"(["table",[["a","int"]],true])", "ok"},
      {"5", "invalid type: integer `5`, expected internally tagged enum RoutineReturn"},
  };
  for (const auto& c : returns) EXPECT_EQ(read_error<RoutineReturn>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<RoutineArg>(R"({"type":"int","mode":"INOUT"})"), "unknown variant `INOUT`, expected one of `in`, `out`, `inout`");
  // In the object form of a variant the value must be null; the 1 is refused even though the name
  // is known.
  EXPECT_EQ(read_error<RoutineArg>(R"({"type":"int","mode":{"inout":1}})"), "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(read_error<RoutineArg>(R"({"type":"int","mode":{"inout":null}})"), "ok");
  // The nine elements stop just before execute. By key that member may be left out, but the array
  // form needs a null in its place.
  EXPECT_EQ(read_error<RoutineDef>(R"(["f",false,[],{"kind":"void"},"sql","b","volatile",false,false])"),
            "invalid length 9, expected struct RoutineDef with 11 elements");
}

TEST(CatalogRecords, OtherRecords) {
  Change c{5, 3, "t", "users", "insert", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(encode_json(c), R"({"seq":5,"commit":3,"at":"t","table":"users","op":"insert"})");
  EXPECT_EQ(*decode_change(encode_json(c)), c);
  // The keys are given as b, a and come out as a, b, so the key order of a row's source text is
  // not kept.
  c.new_row = *parse_json_value(R"({"b":1,"a":2})");
  EXPECT_EQ(encode_json(c), R"({"seq":5,"commit":3,"at":"t","table":"users","op":"insert","new":{"a":2,"b":1}})");
  EXPECT_FALSE(decode_change(R"({"seq":1,"commit":1,"at":"","table":"","op":"any","old":null})")->old_row);

  // A null detail is a value in its own right and is kept as JSON null, but a missing detail is an
  // error. keyId, by contrast, may be null or absent.
  EXPECT_TRUE(decode_audit_entry(R"({"seq":1,"at":"t","keyId":null,"role":"r","action":"x","detail":null})")->detail.is_null());
  EXPECT_EQ(read_error<AuditEntry>(R"({"seq":1,"at":"t","role":"r","action":"x"})"), "missing field `detail`");

  Operator op{"op_1", "a@b", "A", "t", std::nullopt, "h"};
  // This record is written with its keys in alphabetical order and keeps an empty lastLoginAt as
  // null.
  EXPECT_EQ(encode_json(op), R"({"createdAt":"t","email":"a@b","id":"op_1","lastLoginAt":null,"name":"A","passwordHash":"h"})");
  EXPECT_EQ(*decode_operator(encode_json(op)), op);
  // An absent password hash reads as the empty string, while an explicit null is refused. In the
  // array form it is the sixth place and may be left off.
  EXPECT_EQ(decode_operator(R"({"id":"i","email":"e","name":"n","createdAt":"t"})")->password_hash, "");
  EXPECT_EQ(read_error<Operator>(R"({"id":"i","email":"e","name":"n","createdAt":"t","passwordHash":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_error<Operator>(R"({"id":"i","email":"e","name":"n"})"), "missing field `createdAt`");
  EXPECT_EQ(decode_operator(R"(["i","e","n","t",null])")->password_hash, "");
  EXPECT_EQ(read_error<Operator>(R"(["i","e","n","t",null,"h","x"])"), "trailing characters");

  // The key operator_id is unknown to this record and is skipped, which leaves the member empty.
  // ConsoleSession below does require that spelling and does not accept operatorId, so the key
  // styles of the two records must not be unified.
  EXPECT_FALSE(decode_json<LinkCode>(R"({"hash":"h","expires":1,"operator_id":"o"})")->operator_id);
  EXPECT_EQ(read_error<LinkCode>(R"(["h",1,null])"), "ok");
  EXPECT_EQ(read_error<LinkCode>(R"(["h",1])"), "invalid length 2, expected struct LinkCode with 3 elements");
  EXPECT_EQ(read_error<ConsoleSession>(R"({"operatorId":"o","expires":1})"), "missing field `operator_id`");

  HnswMeta m{std::nullopt, 2, 10, 9};
  EXPECT_EQ(encode_json(m), R"({"entry":null,"max_level":2,"next":10,"count":9})");
  EXPECT_EQ(*decode_hnsw_meta(encode_json(m)), m);
  // The entry member is absent here without complaint, so the first error comes from the negative
  // level.
  EXPECT_EQ(read_error<HnswMeta>(R"({"max_level":-1,"next":1,"count":1})"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read_error<HnswMeta>(R"({"max_level":1,"next":1,"count":1.5})"), "invalid type: floating point `1.5`, expected u64");

  ApiKey k{"key_1", "ci", "admin", std::nullopt, std::nullopt, false, "t", std::nullopt};
  EXPECT_EQ(*decode_api_key(encode_json(k)), k);
  EXPECT_EQ(encode_json(TermsAcceptance{"1", "e", "t"}), R"({"version":"1","email":"e","acceptedAt":"t"})");
  // Labels keep the order in which they were given, unlike the sets of roles and privileges above,
  // which are sorted.
  EXPECT_EQ(*decode_enum_labels(R"(["b","a"])"), (std::vector<std::string>{"b", "a"}));
}
