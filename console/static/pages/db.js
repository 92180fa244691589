import { api, button, card, dataTable, el, errorNotice, field, form, formatBytes, input, loaded, notice, page, setCurrentDb } from "/static/app.js";

page("Databases", async (main) => {
  const list = el("div");
  const details = el("div");
  const refresh = () =>
    loaded(list, () => api("GET", "/v1/databases"), (data) =>
      dataTable(
        [
          { name: "name", render: (v) => el("a", { href: "/tables?db=" + encodeURIComponent(v) }, v) },
          "createdAt",
          { name: "tables" },
          { name: "rows" },
          { name: "bytes", render: (v) => formatBytes(v) },
          { name: "encrypted", render: (v) => (v ? "yes" : "no") },
          {
            name: "",
            label: "Actions",
            render: (_, d) =>
              d.system
                ? el("span", { class: "muted" }, "system")
                : el("span", { class: "row-actions" },
                    button("Connect", { onclick: () => showUrls(d.name) }),
                    button("Drop", {
                      class: "danger",
                      onclick: async () => {
                        if (!confirm("Drop database " + d.name + "? Its file is moved aside, not erased.")) return;
                        try {
                          await api("DELETE", "/v1/databases/" + encodeURIComponent(d.name) + "?confirm=" + encodeURIComponent(d.name));
                          // Pages without a database of their own open on the remembered one.
                          if (localStorage.getItem("wardhall.db") === d.name) setCurrentDb("system");
                          refresh();
                        } catch (err) {
                          details.replaceChildren(errorNotice(err));
                        }
                      },
                    })),
          },
        ],
        data.databases || [],
      ),
    "Database management");
  const showUrls = (name) =>
    loaded(details, () => api("GET", "/v1/databases/" + encodeURIComponent(name) + "/url"), (answer) => {
      // The URLs hold "<secret>" where the connection secret goes; a protocol without a
      // listener has no URL.
      const rows = Object.entries(answer.urls || {}).filter(([, v]) => v);
      if (answer.s3 && answer.s3.endpoint) rows.push(["s3", answer.s3.endpoint + " (region " + answer.s3.region + ", path-style)"]);
      return card("Connect to " + name, dataTable(["protocol", "url"], rows));
    },
    "Connection details");
  main.append(
    card("New database",
      form([field("Name", input({ name: "name", required: true, pattern: "[a-z_][a-z0-9_]*" }), "Lower-case letters, digits and underscores.")], "Create", async (v, out) => {
        const made = await api("POST", "/v1/databases", { name: v.name });
        setCurrentDb(made.database ? made.database.name : v.name);
        // The S3 secret comes with this answer only, as the key's does: the Connect details
        // later hold neither.
        const s3 = made.s3 && made.s3.secretAccessKey
          ? [" · S3 access key ", el("code", {}, made.s3.accessKeyId), " with the secret ", el("code", { class: "secret" }, made.s3.secretAccessKey)]
          : [];
        out.replaceChildren(notice("ok", "Created. Its connection key, shown once: ", el("code", { class: "secret" }, (made.key && made.key.key) || ""), ...s3),
          // Made, but not all as asked: a spread over the cluster that failed leaves it local.
          ...(made.warnings || []).map((w) => notice("pending", "Warning: " + w)));
        refresh();
      }, { inline: true })),
    card("Databases", list),
    details,
  );
  refresh();
});
