import { api, card, el, loaded, notice, objectTable, page, button, errorNotice } from "/static/app.js";

page("Cluster", async (main) => {
  const body = el("div");
  const out = el("div");
  main.append(
    card("Members", body),
    card("Invite a server", el("p", { class: "muted" }, "An invitation lets one more server join this cluster."), button("Create invitation", { class: "primary", onclick: async () => {
      try {
        const r = await api("POST", "/v1/cluster/invites", {});
        out.replaceChildren(notice("ok", "Run on the new server: ", el("code", { class: "secret" }, "tarvik join " + (r.invite || r.invitation || ""))));
      } catch (err) { out.replaceChildren(errorNotice(err, "The cluster")); }
    } }), out),
  );
  loaded(body, () => api("GET", "/v1/cluster"), (c) => el("div", {}, objectTable(c.members || []), el("pre", { class: "code" }, JSON.stringify({ ...c, members: undefined }, null, 2))), "The cluster");
});
