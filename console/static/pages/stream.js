import { api, card, currentDb, dbPath, el, field, form, input, loaded, notice, objectTable, page, params } from "/static/app.js";

page("Stream", async (main) => {
  const db = currentDb();
  const name = params().get("name") || "";
  const info = el("div");
  const records = el("div");
  const base = dbPath(db, "/streams/" + encodeURIComponent(name));
  const read = () => loaded(records, () => api("GET", base + "?offset=0&limit=50"), (data) => objectTable(data.messages || [], { empty: "No records." }), "Streams");
  main.append(
    el("p", {}, el("a", { href: "/streams?db=" + encodeURIComponent(db) }, "← Streams of " + db)),
    card(name, info),
    card("Publish", form([field("Key", input({ name: "key" })), field("Value", input({ name: "value", required: true }))], "Publish", async (v, out) => {
      const r = await api("POST", base, { records: [{ key: v.key || null, value: v.value }] });
      out.replaceChildren(notice("ok", "Published: " + JSON.stringify(r)));
      read();
    })),
    card("Records", records),
  );
  loaded(info, () => api("GET", base + "/offsets"), (o) => el("pre", { class: "code" }, JSON.stringify(o, null, 2)), "Streams");
  read();
});
