import { api, card, el, loaded, objectTable, page } from "/static/app.js";

function section(name, value) {
  if (Array.isArray(value)) return card(name, objectTable(value));
  if (value && typeof value === "object")
    return card(name, objectTable(Object.entries(value).map(([k, v]) => ({ item: k, value: typeof v === "object" ? JSON.stringify(v) : v }))));
  return card(name, el("p", {}, String(value)));
}

page("Engines", async (main) => {
  const body = el("div");
  main.append(body);
  loaded(body, () => api("GET", "/v1/engines"), (data) => el("div", { class: "columns" }, Object.entries(data).map(([k, v]) => section(k, v))), "The engines report");
});
