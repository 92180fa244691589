import { api, card, dataTable, dbPicker, dbPath, currentDb, el, errorNotice, field, form, input, loaded, page } from "/static/app.js";

function tableLink(db, name) {
  return "/table?db=" + encodeURIComponent(db) + "&name=" + encodeURIComponent(name);
}

// One table of the schema description: its columns with their keys and defaults, then its
// indexes, foreign keys and row-level security.
function tableCard(db, t) {
  const pk = t.primaryKey || [];
  const columns = (t.columns || []).map((c) => ({
    name: c.name,
    type: c.declaredType || c.type,
    key: pk.includes(c.name) ? "primary" : "",
    "not null": c.notNull || pk.includes(c.name) ? "yes" : "",
    default: c.serial ? "serial" : c.default,
  }));
  const parts = [dataTable(["name", "type", "key", "not null", "default"], columns, { caption: "Columns" })];
  const indexes = t.indexes || [];
  if (indexes.length)
    parts.push(dataTable(["name", "columns", "where"], indexes.map((i) => ({
      name: i.name, columns: (i.expressions || i.columns || []).join(", "), where: i.where,
    })), { caption: "Indexes" }));
  const keys = t.foreignKeys || [];
  if (keys.length)
    parts.push(dataTable(["name", "columns", "references"], keys.map((f) => ({
      name: f.name, columns: (f.columns || []).join(", "),
      references: f.references + " (" + (f.referencedColumns || []).join(", ") + ")",
    })), { caption: "Foreign keys" }));
  parts.push(el("p", { class: "muted" },
    "Row-level security " + (t.rowLevelSecurity ? "on" : "off") + " · " + (t.policies || []).length + " policies"));
  parts.push(el("p", {}, el("a", { href: tableLink(db, t.name) }, "Browse rows")));
  return card(t.name, ...parts);
}

page("Tables", async (main) => {
  let db = currentDb();
  const body = el("div");
  const show = (d) =>
    loaded(body, () => api("GET", dbPath(d, "/schema")), (schema) => {
      const tables = schema.tables || [];
      const views = schema.views || [];
      if (!tables.length && !views.length)
        return card("Tables of " + d, el("p", { class: "muted" }, "No tables yet. Create one on the SQL page."));
      const out = el("div", { class: "columns" }, tables.map((t) => tableCard(d, t)));
      if (views.length) out.append(card("Views", dataTable(["name"], views.map((v) => ({ name: v.name })))));
      return out;
    }, "The schema description");
  main.append(
    await dbPicker((d) => { db = d; show(d); }),
    card("Open a table", form([field("Table", input({ name: "table", required: true }))], "Open", async (v) => {
      location.assign(tableLink(db, v.table));
    }, { inline: true })),
    body,
  );
  show(db);
});
