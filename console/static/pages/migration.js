import { api, button, card, currentDb, dataTable, dbPath, el, errorNotice, loaded, notice, page, params, stat, ApiError, toLogin } from "/static/app.js";

const activePhases = ["inspecting", "copying", "following", "copied", "cuttingOver"];

// What a job's parts and items are called, by the kind of its source.
const sqlWords = { part: "Source table", here: "Table here", copied: "Rows copied", none: "No tables yet.", check: "Table", match: "Every row matches", written: "changes" };
const kindWords = {
  redis: { part: "Source database", here: "Cache database", copied: "Keys copied", none: "No databases yet.", check: "Database", match: "Every key matches", written: "keys" },
};
kindWords.rediss = kindWords.redis;
kindWords.s3 = { part: "Source bucket", here: "Bucket here", copied: "Objects copied", none: "No buckets yet.", check: "Bucket", match: "Every object matches", written: "objects" };
kindWords.kafka = { part: "Source topic", here: "Topic here", copied: "Records copied", none: "No topics yet.", check: "Topic", match: "Every record matches", written: "records" };
kindWords["kafka+ssl"] = kindWords.kafka;
const wordsOf = (kind) => kindWords[kind] || sqlWords;
const isKafka = (job) => String(job.kind || "").startsWith("kafka");

function progressTable(job) {
  const w = wordsOf(job.kind);
  const columns = [
    { name: "name", label: w.part },
    { name: "target", label: w.here },
    { name: "rowsCopied", label: w.copied, render: (v, r) => String(v ?? 0) + (r.rowsEstimated > 0 ? " of about " + r.rowsEstimated : "") },
  ];
  // A Kafka job's lastKey holds the next offset of each partition.
  if (isKafka(job)) columns.push({ name: "lastKey", label: "Next offset by partition", render: (k) => (k || []).map((o, p) => p + ": " + o).join(", ") || "–" });
  columns.push({ name: "done", label: "Done", render: (v, r) => (r.error ? el("span", { class: "status-off" }, r.error) : v ? "yes" : "…") });
  return dataTable(columns, job.tables || [], { caption: "Copy", empty: w.none });
}

function verificationCard(job) {
  const v = job.verification;
  const w = wordsOf(job.kind);
  if (!v) return el("p", { class: "muted" }, "Not verified yet.");
  return el(
    "div",
    {},
    notice(v.ok ? "ok" : "error", v.ok ? w.match + " (" + v.at + ")." : "Differences found (" + v.at + ")."),
    dataTable(
      [
        { name: "name", label: w.check },
        "sourceRows",
        "targetRows",
        "compared",
        "mismatched",
        { name: "examples", render: (e) => (e || []).join("; ") },
      ],
      v.tables || [],
      { caption: "Verification" },
    ),
  );
}

page("Migration", async (main) => {
  const db = currentDb();
  const id = params().get("id") || "";
  const base = dbPath(db, "/migrations/" + encodeURIComponent(id));
  const summary = el("div");
  const progress = el("div");
  const verification = el("div");
  const log = el("pre", { class: "code log" });
  const out = el("div", { "aria-live": "polite" });
  const fence = el("input", { type: "checkbox", checked: true, id: "fence" });
  const advice = el("p", { class: "muted" }, "A fenced cut-over makes the source refuse writes before the last changes are taken; without the fence, stop the application's writes first.");
  const fenceField = el("div", { class: "field" }, fence, el("label", { for: "fence" }, " Fence the source"));
  let timer = null;
  let kind = "";

  function show(answer) {
    const job = answer.migration;
    kind = job.kind;
    summary.replaceChildren(
      el(
        "div",
        { class: "stats" },
        stat("Phase", job.phase),
        stat("Thread", answer.running ? "running" : "not running"),
        stat("Changes applied", String(job.changesApplied ?? 0)),
        stat("Kind", job.kind),
      ),
      el("p", {}, "From ", el("code", {}, job.source), " into ", el("strong", {}, job.database), job.prefix ? " with the prefix " + job.prefix : ""),
      ...[
        job.error ? notice("error", job.error) : null,
        job.cutover ? notice("ok", "Cut over " + job.cutover.at + (job.cutover.fenced ? " (fenced: " + job.cutover.fence + ")" : " without a fence")) : null,
      ].filter(Boolean),
    );
    progress.replaceChildren(progressTable(job));
    if (isKafka(job)) {
      // Kafka has no way to refuse producers: the cut-over never fences.
      advice.textContent = "Kafka cannot refuse writes: stop the producers, then cut over.";
      fence.checked = false;
      fenceField.hidden = true;
    }
    verification.replaceChildren(verificationCard(job));
    log.textContent = (job.log || []).join("\n");
    clearTimeout(timer);
    if (activePhases.includes(job.phase)) timer = setTimeout(refresh, 2000);
  }

  async function refresh() {
    try {
      show(await api("GET", base));
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) return toLogin();
      summary.replaceChildren(errorNotice(err, "Migrations"));
    }
  }

  const act = (label, method, path, body, cls, confirmText) =>
    button(label, {
      class: cls,
      onclick: async () => {
        if (confirmText && !confirm(confirmText)) return;
        try {
          const r = await api(method, base + path, typeof body === "function" ? body() : body);
          if (method === "DELETE") {
            location.href = "/migrations?db=" + encodeURIComponent(db);
            return;
          }
          out.replaceChildren(notice("ok", r.written !== undefined ? "Rolled back: " + r.written + " " + wordsOf(kind).written + " written to the source." : label + ": asked."));
          refresh();
        } catch (err) {
          out.replaceChildren(errorNotice(err, "Migrations"));
        }
      },
    });

  const back = el("p", {}, el("a", { href: "/migrations?db=" + encodeURIComponent(db) }, "← Migrations"));
  if (!id) {
    main.append(back, notice("info", "No migration is named here: open one from the list of migrations."));
    return;
  }
  main.append(
    back,
    card(id, summary),
    card("Progress", progress),
    card("Verification", verification),
    card(
      "Actions",
      advice,
      fenceField,
      el(
        "div",
        { class: "actions" },
        act("Cut over", "POST", "/cutover", () => ({ fence: fence.checked }), "primary"),
        act("Cancel", "POST", "/cancel", undefined, "danger", "Cancel this migration? What is copied stays."),
        act("Roll back", "POST", "/rollback", undefined, "", "Write the changes made here since the cut-over back to the source?"),
        act("Delete", "DELETE", "", undefined, "danger", "Forget this migration? The copied data stays."),
      ),
      out,
    ),
    card("Log", log),
  );
  refresh();
});
