import { api, button, card, el, errorNotice, loaded, page } from "/static/app.js";

page("Load test", async (main) => {
  const body = el("div");
  const out = el("div");
  const refresh = () => loaded(body, () => api("GET", "/v1/loadtest"), (s) => el("pre", { class: "code" }, JSON.stringify(s, null, 2)), "The load test");
  const act = (label, path, cls) => button(label, { class: cls, onclick: async () => {
    try { await api("POST", "/v1/loadtest" + path, {}); refresh(); } catch (err) { out.replaceChildren(errorNotice(err, "The load test")); }
  } });
  main.append(card("State", body, el("div", { class: "actions" }, act("Start", "/start", "primary"), act("Stop", "/stop", "danger")), out));
  refresh();
});
