import { card, currentDb, dataTable, el, loaded, page, params, query } from "/static/app.js";

function quoteIdent(name) {
  return '"' + name.replaceAll('"', '""') + '"';
}

page("Table", async (main) => {
  const db = currentDb();
  const name = params().get("name") || "";
  const rows = el("div");
  main.append(
    el("p", {}, el("a", { href: "/tables?db=" + encodeURIComponent(db) }, "← Tables of " + db)),
    card(name || "No table named", rows),
  );
  if (!name) return;
  loaded(rows, () => query(db, "select * from " + quoteIdent(name) + " limit 200"), (r) =>
    el("div", {}, el("p", { class: "muted" }, r.rowCount + " rows (at most 200 shown)"), dataTable(r.columns.map((c) => ({ name: c.name, label: c.name + " · " + c.type })), r.rows, { asGiven: true })));
});
