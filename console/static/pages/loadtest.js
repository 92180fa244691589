import { api, button, card, dataTable, el, errorNotice, field, form, input, lineChart, notice, page, stat, ApiError, toLogin } from "/static/app.js";

// The built-in load test: start and stop a run, change its users, follow its status with a
// chart of operations and latencies per engine, read its log, its last report and the AI
// settings. The status and the log are polled every two seconds while the page is open.

const WINDOW = 90; // chart samples kept: three minutes at one every two seconds
const LOG_KEEP = 500; // log lines kept on the page
const COLORS = ["--accent", "--ok", "--warn", "--danger", "--muted"];
const ENGINE_NAMES = { halvenrow: "SQL", rls: "SQL (row security)", skelmet: "cache", orrindel: "streams", miravell: "search", cobbrenn: "objects", vellistor: "storage", server: "server", ai: "AI" };

const engineLabel = (id) => (ENGINE_NAMES[id] ? ENGINE_NAMES[id] + " (" + id + ")" : id);
const select = (name, options, value) =>
  el("select", { name }, options.map(([v, t]) => el("option", { value: v, selected: v === value }, t)));

function legend(items) {
  return el("ul", { class: "legend" }, items.map(([color, text]) => el("li", {}, el("span", { class: "swatch", style: "background:" + color }), text)));
}

page("Load test", async (main) => {
  const problem = el("div", { "aria-live": "polite" });
  const figures = el("div", { class: "stats" });
  const because = el("p", { class: "muted" });
  const actionStatus = el("div", { "aria-live": "polite" });
  const opsCanvas = el("canvas", { class: "chart", role: "img", "aria-label": "Operations per second by engine" });
  const latCanvas = el("canvas", { class: "chart", role: "img", "aria-label": "p95 latency in milliseconds by engine" });
  const opsLegend = el("div");
  const latLegend = el("div");
  const engines = el("div");
  const logBox = el("pre", { class: "code log", "aria-live": "off", style: "max-height: 24em" });
  const report = el("div");
  const aiState = el("div");
  const shopFigures = el("div", { class: "stats" });
  const shopRules = el("div");
  const shopOps = el("div");
  const shopCard = card("Commerce or social run: checks and figures", shopFigures, shopRules, shopOps);
  shopCard.hidden = true;

  // ---- actions ----
  const act = async (method, path, body) => {
    actionStatus.replaceChildren();
    try {
      await api(method, "/v1/loadtest" + path, body);
      await refresh();
    } catch (err) {
      actionStatus.replaceChildren(errorNotice(err, "The load test"));
    }
  };
  const startForm = form(
    [
      field("Workload", select("workload", [["simple", "Generic businesses (simple)"], ["commerce", "Online shop (commerce)"], ["social", "Social network (social)"]], "simple")),
      field("Intensity", select("intensity", [["light", "light"], ["medium", "medium"], ["heavy", "heavy"]], "light")),
      field("Users", input({ name: "users", type: "number", min: "1", max: "20000", value: "200" }), "Commerce and social runs only."),
      field("AI budget (US dollars)", input({ name: "budgetUsd", type: "number", min: "0", step: "0.01", value: "0" }), "0: no limit."),
    ],
    "Start",
    async (v) => {
      const body = { workload: v.workload, intensity: v.intensity, budgetUsd: Number(v.budgetUsd) || 0 };
      if (v.workload !== "simple") body.users = Number(v.users);
      await api("POST", "/v1/loadtest/start", body);
      await refresh();
    },
    { inline: true },
  );
  const usersForm = form(
    [field("Users now", input({ name: "users", type: "number", min: "1", max: "20000" }))],
    "Set users",
    async (v) => {
      await api("POST", "/v1/loadtest/users", { users: Number(v.users) });
      await refresh();
    },
    { inline: true },
  );
  const stopButtons = el(
    "div",
    { class: "actions" },
    button("Stop now", { class: "danger", onclick: () => act("POST", "/stop", {}) }),
    button("Stop after the final checks", { onclick: () => act("POST", "/stop", { check: true }) }),
  );

  const aiForm = form(
    [
      field("Address", input({ name: "url", placeholder: "https://…" }), "Left empty: unchanged."),
      field("Model", input({ name: "model" }), "Left empty: unchanged."),
      field("API key", input({ name: "key", type: "password", autocomplete: "off" }), "Checked with the service before it is kept; stored sealed."),
    ],
    "Save AI settings",
    async (v, status) => {
      await api("PUT", "/v1/loadtest/ai", { url: v.url, model: v.model, key: v.key });
      aiForm.reset();
      status.replaceChildren(notice("ok", "Saved."));
      await refresh();
    },
    { extra: button("Remove the key", { class: "danger", onclick: () => act("DELETE", "/ai") }) },
  );

  main.append(
    problem,
    card("Run", figures, because, startForm, stopButtons, usersForm, actionStatus),
    card("Operations per second", opsCanvas, opsLegend),
    card("Latency p95 (ms)", latCanvas, latLegend),
    shopCard,
    card("Engines", engines),
    card("Run log", logBox),
    card("Last report", report, el("div", { class: "actions" }, button("Reload the report", { onclick: () => loadReport() }))),
    card("AI service", aiState, aiForm),
  );

  // ---- status and charts ----
  const history = new Map(); // engine id -> { ops: [[t, v]], p95: [[t, v]], lastOps, lastT }
  const keep = (a, p) => { a.push(p); if (a.length > WINDOW) a.shift(); };
  const css = getComputedStyle(document.documentElement);
  const color = (i) => css.getPropertyValue(COLORS[i % COLORS.length]).trim() || "#888";

  function showStatus(s) {
    const now = performance.now() / 1000;
    figures.replaceChildren(
      stat("State", s.state),
      stat("Workload", s.workload),
      stat("Intensity", s.intensity),
      stat("Seconds", s.seconds ?? "–"),
      stat("Operations", s.ops),
      stat("Per second", s.opsPerSecond),
      stat("Errors", s.errors),
      stat("Checks passed", s.checksPassed),
      stat("Checks failed", s.checksFailed),
      stat("Host CPU %", s.host ? s.host.cpu : "–"),
      stat("Data MiB", s.diskMb + " / " + s.diskBudgetMb),
    );
    because.textContent = s.finishedBecause ? "Last run ended: " + s.finishedBecause : s.scenario ? "Scenario: " + s.scenario : "";
    for (const e of s.engines || []) {
      let h = history.get(e.engine);
      if (!h) history.set(e.engine, (h = { ops: [], p95: [], lastOps: e.ops, lastT: now }));
      if (now > h.lastT) keep(h.ops, [now, Math.max(0, (e.ops - h.lastOps) / (now - h.lastT))]);
      h.lastOps = e.ops;
      h.lastT = now;
      keep(h.p95, [now, e.p95 || 0]);
    }
    const ids = [...history.keys()].sort();
    lineChart(opsCanvas, ids.map((id, i) => ({ points: history.get(id).ops, color: color(i) })), { unit: "/s" });
    lineChart(latCanvas, ids.map((id, i) => ({ points: history.get(id).p95, color: color(i) })), { unit: "" });
    const items = ids.map((id, i) => [color(i), engineLabel(id)]);
    opsLegend.replaceChildren(legend(items));
    latLegend.replaceChildren(legend(items));
    engines.replaceChildren(
      dataTable(
        [{ name: "engine", label: "Engine", render: (v) => engineLabel(v) }, { name: "ops", label: "Operations" }, { name: "errors", label: "Errors" }, { name: "p50", label: "p50 ms" }, { name: "p95", label: "p95 ms" }],
        s.engines || [],
        { empty: "No operations yet." },
      ),
    );
    showShop(s.commerce);
    const ai = s.ai || {};
    aiState.replaceChildren(
      ai.configured
        ? notice("ok", "Key " + ai.keyHint + " for " + ai.url + ", model " + ai.model + ". Calls " + ai.calls + ", errors " + ai.errors + (ai.lastError ? " (last: " + ai.lastError + ")" : "") + ".")
        : notice("info", "No AI key: runs use the built-in businesses. Address " + ai.url + ", model " + ai.model + "."),
    );
  }

  // A commerce or social run's scoreboard: its phase and counts, every check with its verdict,
  // and the latencies of its actions.
  function showShop(c) {
    shopCard.hidden = !(c && c.rules);
    if (shopCard.hidden) return;
    const b = c.business || {};
    const ev = c.events || {};
    const failed = c.rules.filter((r) => r.failed > 0).length;
    // A social run counts posts, reactions and messages where a shop counts orders.
    const social = (c.config || {}).workload === "social";
    // A check that could not run fails the run as much as one that failed; say which.
    const notRun = c.passed === false && (c.checksNotRun || []).length ? " (not run: " + c.checksNotRun.join(", ") + ")" : "";
    const business = social
      ? [stat("Posts", b.posts ?? 0), stat("Likes", b.likes ?? 0), stat("Comments", b.comments ?? 0), stat("Messages", b.messages ?? 0), stat("Raced", b.raced ?? 0)]
      : [stat("Orders", b.orders ?? 0), stat("Out of stock", b.outOfStock ?? 0), stat("Duplicates blocked", b.duplicatesBlocked ?? 0)];
    shopFigures.replaceChildren(
      stat("Phase", c.phase || "–"),
      stat(social ? "People" : "Users", (c.activeUsers ?? 0) + " / " + (c.targetUsers ?? 0)),
      stat("Transactions", c.transactions ?? 0),
      ...business,
      stat("Busy", b.busy ?? 0),
      stat("Events published", ev.published ?? 0),
      stat("Delivered", ev.delivered ?? 0),
      stat("Dead letters", ev.deadLetters ?? 0),
      stat("Relay lag", ev.lag ?? 0),
      stat("Verdict", c.passed === true ? "passed" : c.passed === false ? "failed" + notRun : failed ? failed + " checks failing" : "–"),
    );
    shopRules.replaceChildren(
      dataTable(
        [
          { name: "name", label: "Check" },
          { name: "description", label: "What it proves" },
          { name: "checks", label: "Evaluated" },
          { name: "failed", label: "Failed" },
          { name: "lastFailure", label: "Last failure", render: (v) => v ?? "" },
        ],
        c.rules,
        { empty: "No checks." },
      ),
    );
    shopOps.replaceChildren(
      dataTable(
        [{ name: "op", label: "Action" }, { name: "count", label: "Count" }, { name: "errors", label: "Errors" }, { name: "p50", label: "p50 ms" }, { name: "p95", label: "p95 ms" }, { name: "p99", label: "p99 ms" }],
        c.operations || [],
        { empty: "No actions yet." },
      ),
    );
  }

  // ---- the log ----
  let last = 0;
  const lines = [];
  async function followLog() {
    const got = await api("GET", "/v1/loadtest/log?after=" + last + "&limit=" + LOG_KEEP);
    for (const l of got.lines) lines.push(l.at + "  " + l.level.padEnd(5) + "  " + l.engine.padEnd(9) + "  " + l.msg);
    if (lines.length > LOG_KEEP) lines.splice(0, lines.length - LOG_KEEP);
    last = got.last;
    if (got.lines.length) {
      logBox.textContent = lines.join("\n") || "";
      logBox.scrollTop = logBox.scrollHeight;
    } else if (!lines.length) {
      logBox.textContent = "The log is empty.";
    }
  }

  async function loadReport() {
    try {
      const r = await api("GET", "/v1/loadtest/report");
      report.replaceChildren(el("pre", { class: "code" }, JSON.stringify(r, null, 2)));
    } catch (err) {
      report.replaceChildren(err instanceof ApiError && err.code === "22023" ? notice("info", err.message + ".") : errorNotice(err, "The report"));
    }
  }

  async function refresh() {
    try {
      showStatus(await api("GET", "/v1/loadtest"));
      await followLog();
      problem.replaceChildren();
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) return toLogin();
      problem.replaceChildren(errorNotice(err, "The load test"));
    }
  }

  const tick = async () => {
    await refresh();
    setTimeout(tick, 2000);
  };
  tick();
  loadReport();
});
