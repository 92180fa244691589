import { api, card, dataTable, el, loaded, localTime, page, stat } from "/static/app.js";

const statusWords = { ok: "OK", warn: "Warning", error: "Failing", off: "Off", idle: "Idle" };

function statusBadge(status) {
  return el("span", { class: "badge badge-" + (status || "off") }, statusWords[status] || status || "unknown");
}

function uptime(seconds) {
  const s = Number(seconds) || 0;
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  return d ? `${d} d ${h} h` : h ? `${h} h ${m} min` : `${m} min ${s % 60} s`;
}

function serverCard(data) {
  const server = data.server || {};
  const latency = server.latencyMs || {};
  return card(
    "Server",
    el("p", {}, statusBadge(data.status), " Tarvik ", data.version || "", " · ", data.role || "", " · checked ",
      localTime(data.checkedAt)),
    el("div", { class: "stats" },
      stat("Up for", uptime(server.uptimeSeconds)),
      stat("Requests", String(server.requests ?? 0)),
      stat("p50 / p99", latency.samples ? `${latency.p50} / ${latency.p99} ms` : "no samples"),
      stat("Server errors", String(server.serverErrors ?? 0)),
      stat("Slow queries", String(server.slowQueries ?? 0))),
  );
}

function engineCard(engine) {
  const metrics = engine.metrics || [];
  const items = engine.items || [];
  return card(
    null,
    el("h2", {}, statusBadge(engine.status), " ", engine.name || engine.id),
    el("p", { class: "muted" }, engine.summary || "", engine.checkMs !== undefined ? ` · checked in ${engine.checkMs} ms` : ""),
    metrics.length ? el("div", { class: "stats" }, metrics.map((m) => stat(m.label, m.value))) : null,
    items.length
      ? dataTable(
          [
            { name: "status", label: "Status", render: (v) => statusBadge(v) },
            { name: "name", label: "Name" },
            { name: "detail", label: "Detail" },
          ],
          items,
        )
      : null,
  );
}

page("Engines", async (main) => {
  const body = el("div");
  main.append(body);
  loaded(body, () => api("GET", "/v1/engines"), (data) =>
    el("div", {}, serverCard(data), el("div", { class: "columns" }, (data.engines || []).map(engineCard))), "The engines report");
});
