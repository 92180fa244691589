import { api, card, consoleApi, el, errorNotice, formatBytes, link, page, stat } from "/static/app.js";

page("Home", async (main, { operator }) => {
  const status = await consoleApi.status();
  const summary = el("div", { class: "stats" }, stat("Server version", status.version), stat("Signed in as", operator.name));
  const dbs = el("div");
  main.append(
    card("This server", summary),
    card("Databases", dbs, el("p", {}, link("/db", "Manage databases"), " · ", link("/sql", "Open the SQL editor"))),
  );
  try {
    const list = await api("GET", "/v1/databases");
    const items = list.databases || [];
    summary.append(stat("Databases", items.length));
    dbs.append(
      el(
        "ul",
        { class: "tiles" },
        items.map((d) =>
          el(
            "li",
            {},
            el("a", { href: "/tables?db=" + encodeURIComponent(d.name) }, el("strong", {}, d.name)),
            el("span", {}, d.system ? "system" : (d.tables ?? "–") + " tables · " + formatBytes(d.bytes)),
          ),
        ),
      ),
    );
  } catch (err) {
    dbs.append(errorNotice(err, "Database management"));
  }
  try {
    const stats = await api("GET", "/v1/stats");
    summary.append(stat("Requests served", stats.requests ? stats.requests.total : "–"));
  } catch {}
});
