import { api, card, dbPicker, dbPath, currentDb, el, field, form, input, loaded, objectTable, page } from "/static/app.js";

page("Streams", async (main) => {
  let db = currentDb();
  const list = el("div");
  const refresh = () => loaded(list, () => api("GET", dbPath(db, "/streams")), (data) => {
    const items = (data.streams || data.topics || []).map((s) => ({ ...s, name: s.name }));
    return objectTable(items.map((s) => ({ ...s, open: el("a", { href: "/stream?db=" + encodeURIComponent(db) + "&name=" + encodeURIComponent(s.name) }, "Open") })), { empty: "No streams yet." });
  }, "Streams");
  main.append(
    await dbPicker((d) => { db = d; refresh(); }),
    card("New stream", form([field("Name", input({ name: "name", required: true })), field("Partitions", input({ name: "partitions", type: "number", value: "1", min: "1" }))], "Create", async (v) => {
      await api("POST", dbPath(db, "/streams"), { name: v.name, partitions: Number(v.partitions || 1) });
      refresh();
    }, { inline: true })),
    card("Streams", list),
  );
  refresh();
});
