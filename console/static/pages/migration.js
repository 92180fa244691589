import { api, button, card, currentDb, dbPath, el, errorNotice, loaded, page, params } from "/static/app.js";

page("Migration", async (main) => {
  const db = currentDb();
  const id = params().get("id") || "";
  const body = el("div");
  const out = el("div");
  const base = dbPath(db, "/migrations/" + encodeURIComponent(id));
  const refresh = () => loaded(body, () => api("GET", base), (m) => el("pre", { class: "code" }, JSON.stringify(m, null, 2)), "Migrations");
  const act = (label, path, cls) => button(label, { class: cls, onclick: async () => {
    try { await api("POST", base + path, {}); refresh(); } catch (err) { out.replaceChildren(errorNotice(err, "Migrations")); }
  } });
  main.append(
    el("p", {}, el("a", { href: "/migrations?db=" + encodeURIComponent(db) }, "← Migrations")),
    card(id, body, el("div", { class: "actions" }, act("Cut over", "/cutover", "primary"), act("Roll back", "/rollback"), act("Cancel", "/cancel", "danger")), out),
  );
  refresh();
});
