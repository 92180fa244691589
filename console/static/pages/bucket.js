import { api, button, card, currentDb, dbPath, el, errorNotice, field, formatBytes, loaded, objectTable, page, params } from "/static/app.js";

page("Bucket", async (main) => {
  const db = currentDb();
  const name = params().get("name") || "";
  const list = el("div");
  const out = el("div");
  const base = dbPath(db, "/objects/" + encodeURIComponent(name));
  const refresh = () => loaded(list, () => api("GET", base), (data) => objectTable((data.objects || []).map((o) => ({ ...o, size: o.size !== undefined ? formatBytes(o.size) : undefined })), { empty: "Empty bucket." }), "The object store");
  const file = el("input", { type: "file", name: "file" });
  main.append(
    el("p", {}, el("a", { href: "/objects?db=" + encodeURIComponent(db) }, "← Buckets of " + db)),
    card("Upload", field("File", file), el("div", { class: "actions" }, button("Upload", { class: "primary", onclick: async () => {
      const f = file.files[0];
      if (!f) return;
      try {
        await api("PUT", base + "/" + encodeURIComponent(f.name), await f.arrayBuffer(), { "content-type": f.type || "application/octet-stream" });
        refresh();
      } catch (err) { out.replaceChildren(errorNotice(err, "The object store")); }
    } })), out),
    card(name, list),
  );
  refresh();
});
