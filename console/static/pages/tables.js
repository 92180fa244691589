import { api, card, dataTable, dbPicker, dbPath, currentDb, el, errorNotice, field, form, input, loaded, page } from "/static/app.js";

function tableLink(db, name) {
  return "/table?db=" + encodeURIComponent(db) + "&name=" + encodeURIComponent(name);
}

page("Tables", async (main) => {
  let db = currentDb();
  const body = el("div");
  const show = (d) =>
    loaded(body, () => api("GET", dbPath(d, "/schema")), (schema) => {
      const tables = schema.tables || [];
      if (!tables.length) return card("Tables of " + d, el("p", { class: "muted" }, "No tables yet. Create one on the SQL page."));
      return el("div", { class: "columns" }, tables.map((t) =>
        card(t.name,
          dataTable(["name", "type", "nullable", "default"], t.columns || []),
          el("p", {}, el("a", { href: tableLink(d, t.name) }, "Browse rows")))));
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
