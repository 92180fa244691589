import { ApiError, api, card, el, errorNotice, lineChart, page, stat, toLogin } from "/static/app.js";

const WINDOW = 60; // samples kept on the charts (two minutes at one every two seconds)

page("Performance", async (main) => {
  const figures = el("div", { class: "stats" });
  const rateCanvas = el("canvas", { class: "chart", role: "img", "aria-label": "Requests per second" });
  const latCanvas = el("canvas", { class: "chart", role: "img", "aria-label": "Request latency in milliseconds" });
  const problem = el("div");
  const legend = (items) => el("ul", { class: "legend" }, items.map(([c, t]) => el("li", {}, el("span", { class: "swatch", style: "background:" + c }), t)));
  main.append(
    problem,
    card("Now", figures),
    card("Requests per second", rateCanvas, legend([["var(--accent)", "all requests"], ["var(--danger)", "errors"]])),
    card("Latency (ms)", latCanvas, legend([["var(--accent)", "p50"], ["var(--warn)", "p95"], ["var(--danger)", "p99"]])),
  );
  const rate = [], errs = [], p50 = [], p95 = [], p99 = [];
  let last = null;
  const keep = (a, p) => { a.push(p); if (a.length > WINDOW) a.shift(); };
  const tick = async () => {
    try {
      const s = await api("GET", "/v1/stats");
      const now = performance.now() / 1000;
      const req = s.requests || {};
      const errors = (req.clientErrors || 0) + (req.serverErrors || 0);
      if (last) {
        const dt = Math.max(0.001, now - last.t);
        keep(rate, [now, Math.max(0, (req.total - last.total) / dt)]);
        keep(errs, [now, Math.max(0, (errors - last.errors) / dt)]);
      }
      last = { t: now, total: req.total || 0, errors };
      const l = s.latencyMs || {};
      keep(p50, [now, l.p50 || 0]);
      keep(p95, [now, l.p95 || 0]);
      keep(p99, [now, l.p99 || 0]);
      figures.replaceChildren(stat("Requests", req.total ?? "–"), stat("Errors", errors), stat("p50 ms", l.p50 ?? "–"), stat("p99 ms", l.p99 ?? "–"), stat("Uptime s", Math.round(s.uptimeSeconds || 0)));
      const css = getComputedStyle(document.documentElement);
      const c = (n) => css.getPropertyValue(n).trim();
      lineChart(rateCanvas, [{ points: rate, color: c("--accent") }, { points: errs, color: c("--danger") }], { unit: "/s" });
      lineChart(latCanvas, [{ points: p50, color: c("--accent") }, { points: p95, color: c("--warn") }, { points: p99, color: c("--danger") }], { unit: "" });
      problem.replaceChildren();
      setTimeout(tick, 2000);
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) return toLogin();
      problem.replaceChildren(errorNotice(err, "Server statistics"));
      // The figures go on once the server answers again.
      setTimeout(tick, 2000);
    }
  };
  tick();
});
