import { api, card, dbPicker, dbPath, currentDb, el, field, form, input, loaded, objectTable, page } from "/static/app.js";

page("Objects", async (main) => {
  let db = currentDb();
  const list = el("div");
  const refresh = () => loaded(list, () => api("GET", dbPath(db, "/buckets")), (data) =>
    objectTable((data.buckets || []).map((b) => ({ ...b, open: el("a", { href: "/bucket?db=" + encodeURIComponent(db) + "&name=" + encodeURIComponent(b.name) }, "Open") })), { empty: "No buckets yet." }), "The object store");
  main.append(
    await dbPicker((d) => { db = d; refresh(); }),
    card("New bucket", form([field("Name", input({ name: "name", required: true }))], "Create", async (v) => {
      await api("POST", dbPath(db, "/buckets"), { name: v.name });
      refresh();
    }, { inline: true })),
    card("Buckets", list),
  );
  refresh();
});
