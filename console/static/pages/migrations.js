import { api, button, card, dataTable, dbPicker, dbPath, currentDb, el, errorNotice, field, form, input, loaded, notice, page } from "/static/app.js";

const tablesOf = (text) => String(text || "").split(",").map((t) => t.trim()).filter((t) => t);

// A Redis source's tables are its databases, their rows its keys; an S3 source's its buckets;
// a Kafka source's its topics, their rows its records.
const partWords = {
  redis: ["Databases", "Database", "Keys (about)", "The source holds no databases."],
  s3: ["Buckets", "Bucket", "Objects", "The source holds no buckets."],
  kafka: ["Topics", "Topic", "Records (about)", "The source holds no topics."],
};
const sqlParts = ["Tables", "Table", "Rows (about)", "The source holds no tables."];

function inspectionReport(report) {
  const issues = report.issues || [];
  const [caption, one, rows, empty] = partWords[report.kind] || sqlParts;
  return el(
    "div",
    { class: "inspection" },
    el("p", {}, "Source: ", el("strong", {}, report.version || "?"), report.kind ? " (" + report.kind + ")" : ""),
    dataTable(
      [{ name: "name", label: one }, { name: "estimatedRows", label: rows, render: (v) => (typeof v === "number" && v > 0 ? String(v) : "–") }],
      report.tables || [],
      { caption, empty },
    ),
    issues.length
      ? dataTable(["level", "object", "message"], issues, { caption: "Findings" })
      : el("p", { class: "muted" }, "No findings."),
    el("p", { class: "muted" }, "Changes: " + (report.changeCaptureNote || "")),
    issues.some((i) => i.level === "error") ? notice("error", "The source has errors to fix before it can be moved.") : null,
  );
}

page("Migrations", async (main) => {
  let db = currentDb();
  const list = el("div");
  const report = el("div", { "aria-live": "polite" });
  const jobLink = (id) => el("a", { href: "/migration?db=" + encodeURIComponent(db) + "&id=" + encodeURIComponent(id) }, id);
  const refresh = () =>
    loaded(
      list,
      () => api("GET", dbPath(db, "/migrations")),
      (data) =>
        dataTable(
          [
            { name: "id", label: "Migration", render: (v) => jobLink(v) },
            { name: "phase", label: "Phase", render: (v) => el("span", { class: "phase phase-" + v }, v) },
            { name: "source", label: "Source", render: (v) => el("code", {}, v) },
            { name: "tables", label: "Tables, buckets or topics", render: (t) => String((t || []).length) },
            { name: "createdAt", label: "Started" },
            { name: "updatedAt", label: "Last change" },
          ],
          data.migrations || [],
          { caption: "Migrations of " + db, empty: "No migrations yet." },
        ),
      "Migrations",
    );

  const source = input({ name: "source", required: true, placeholder: "postgres://user:password@host/db", autocomplete: "off" });
  const inspect = button("Inspect", {
    onclick: async () => {
      report.replaceChildren(el("p", { class: "loading" }, "Reading the source…"));
      try {
        const r = await api("POST", dbPath(db, "/migrations/inspect"), { source: source.value });
        report.replaceChildren(inspectionReport(r.report || {}));
      } catch (err) {
        report.replaceChildren(errorNotice(err, "Migrations"));
      }
    },
  });
  const startForm = form(
    [
      field("Source URL", source, "postgres://, mysql://, sqlite://<file on the server>, redis:// or rediss://, kafka://user:password@host:9092"),
      field("Follow changes after the copy", el("input", { type: "checkbox", name: "follow", checked: true })),
      field("Name prefix", input({ name: "prefix", placeholder: "none" })),
      field("Tables", input({ name: "tables", placeholder: "all; or a,b,c (for Redis: db0,db3)" })),
    ],
    "Start migration",
    async (v) => {
      const r = await api("POST", dbPath(db, "/migrations"), {
        source: v.source,
        follow: v.follow === "on",
        prefix: v.prefix || "",
        tables: tablesOf(v.tables),
      });
      location.href = "/migration?db=" + encodeURIComponent(db) + "&id=" + encodeURIComponent(r.migration.id);
    },
    { extra: inspect },
  );
  main.append(
    await dbPicker((d) => {
      db = d;
      report.replaceChildren();
      refresh();
    }),
    card("New migration", el("p", { class: "muted" }, "Inspect the source first: the report lists its tables and what does not carry over. Starting needs the server's admin (the console account)."), startForm, report),
    card("Migrations", list),
  );
  refresh();
});
