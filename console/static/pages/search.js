import { api, card, dbPicker, dbPath, currentDb, el, field, form, input, loaded, objectTable, page } from "/static/app.js";

page("Search", async (main) => {
  let db = currentDb();
  const indexes = el("div");
  const hits = el("div");
  const refresh = () => loaded(indexes, () => api("GET", dbPath(db, "/search/indexes")), (data) => objectTable(data.indexes || [], { empty: "No search indexes yet." }), "Search");
  main.append(
    await dbPicker((d) => { db = d; refresh(); }),
    card("Search", form([field("Table", input({ name: "table", required: true })), field("Query", input({ name: "q", required: true }))], "Search", async (v) => {
      const q = new URLSearchParams({ table: v.table, q: v.q });
      await loaded(hits, () => api("GET", dbPath(db, "/search?" + q)), (r) => objectTable(r.hits || r.results || [], { empty: "No matches." }), "Search");
    }, { inline: true }), hits),
    card("New index", form([field("Table", input({ name: "table", required: true })), field("Columns", input({ name: "columns", required: true }), "Comma-separated text columns.")], "Create", async (v) => {
      await api("POST", dbPath(db, "/search/indexes"), { table: v.table, fields: v.columns.split(",").map((c) => c.trim()).filter(Boolean) });
      refresh();
    }, { inline: true })),
    card("Indexes", indexes),
  );
  refresh();
});
