import { api, button, card, currentDb, dbPath, el, errorNotice, field, formatBytes, loaded, objectTable, page, params } from "/static/app.js";

const PAGE = 100; // objects asked for at a time; the answer says when more follow

page("Bucket", async (main) => {
  const db = currentDb();
  const name = params().get("name") || "";
  const list = el("div");
  const out = el("div");
  const base = dbPath(db, "/objects/" + encodeURIComponent(name));
  let objects = [];
  const listed = (more) => el("div", {},
    objectTable(objects.map((o) => ({ ...o, size: o.size !== undefined ? formatBytes(o.size) : undefined })), { empty: "Empty bucket." }),
    more ? el("div", { class: "actions" }, el("span", { class: "muted" }, "The first " + objects.length + " objects, by key; more follow. "),
      button("Show more", { onclick: () => next(objects[objects.length - 1].key) })) : null);
  const next = async (startAfter) => {
    try {
      const data = await api("GET", base + "?limit=" + PAGE + "&startAfter=" + encodeURIComponent(startAfter));
      objects = objects.concat(data.objects || []);
      list.replaceChildren(listed(data.truncated));
    } catch (err) { out.replaceChildren(errorNotice(err, "The object store")); }
  };
  const refresh = () => loaded(list, () => api("GET", base + "?limit=" + PAGE), (data) => {
    objects = data.objects || [];
    return listed(data.truncated && objects.length > 0);
  }, "The object store");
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
