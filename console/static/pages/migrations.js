import { api, card, dbPicker, dbPath, currentDb, el, field, form, input, loaded, objectTable, page } from "/static/app.js";

page("Migrations", async (main) => {
  let db = currentDb();
  const list = el("div");
  const refresh = () => loaded(list, () => api("GET", dbPath(db, "/migrations")), (data) =>
    objectTable((data.migrations || []).map((m) => ({ open: el("a", { href: "/migration?db=" + encodeURIComponent(db) + "&id=" + encodeURIComponent(m.id) }, m.id), ...m, id: undefined })), { empty: "No migrations yet." }), "Migrations");
  main.append(
    await dbPicker((d) => { db = d; refresh(); }),
    card("New migration", form([field("Source URL", input({ name: "source", required: true, placeholder: "postgres://user@host/db" }))], "Start", async (v) => {
      await api("POST", dbPath(db, "/migrations"), { source: v.source });
      refresh();
    }, { inline: true })),
    card("Migrations", list),
  );
  refresh();
});
