// Wardhall: the browser console of a Tarvik server. Every page is a module that calls
// `page()` with its title and a render function; this file holds what they share: the API
// client (the console's own "/api" routes and the proxy into "/v1"), the page frame with its
// navigation, and small builders for forms, tables and notices.

const HEADERS = { "x-tarvik-console": "1" };

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

async function call(method, url, body, extra = {}) {
  const init = { method, headers: { ...HEADERS, ...extra }, credentials: "same-origin" };
  if (body !== undefined) {
    if (typeof body === "string" || body instanceof Blob || body instanceof ArrayBuffer) {
      init.body = body;
    } else {
      init.body = JSON.stringify(body);
      init.headers["content-type"] = "application/json";
    }
  }
  const res = await fetch(url, init);
  const type = res.headers.get("content-type") || "";
  let data = null;
  if (/^application\/octet-stream/i.test(type)) {
    // A stored value (a cache key's bytes) is the value itself: read as JSON, "1e2" would show
    // as 100 and "\"x\"" lose its quotes.
    data = new Uint8Array(await res.arrayBuffer());
  } else {
    const text = await res.text();
    if (text) {
      try {
        data = JSON.parse(text, exactIntegers);
      } catch {
        data = text;
      }
    }
  }
  if (!res.ok) {
    // Errors are {"error": {code, message}}, but a cache command's error reply is the bare text.
    const e = data && data.error;
    const err = typeof e === "string" ? { code: String(res.status), message: e }
      : e || { code: String(res.status), message: res.statusText || "request failed" };
    throw new ApiError(res.status, err.code, err.message);
  }
  return data;
}

// Integers past 2^53 (BIGINT values, big counters) would come out of a plain parse rounded to
// the nearest double; they are kept as their own digits, which cells, texts and JSON.stringify
// print unchanged. A browser that does not give the reviver the source text parses plainly.
function exactIntegers(key, value, context) {
  if (typeof value === "number" && !Number.isSafeInteger(value) && context && typeof context.source === "string" &&
      /^-?\d+$/.test(context.source) && typeof JSON.rawJSON === "function")
    return JSON.rawJSON(context.source);
  return value;
}

const isExact = (v) => typeof JSON.isRawJSON === "function" && JSON.isRawJSON(v);

// The console's own endpoints.
export const consoleApi = {
  status: () => call("GET", "/api/status"),
  signIn: (email, password) => call("POST", "/api/session", { email, password }),
  signOut: () => call("DELETE", "/api/session"),
  setup: (body) => call("POST", "/api/setup", body),
  recover: (recoveryCode, newPassword) => call("POST", "/api/recover", { recoveryCode, newPassword }),
};

// The "/v1" API through the proxy, with the session cookie as its credential.
export function api(method, path, body, headers) {
  return call(method, "/api/tarvik" + path, body, headers);
}

// "/v1/db/<db>", the system database's too: the console's account is bound to no database, so
// the bare "/v1" routes would not know which one is meant.
export function dbPath(db, rest) {
  return "/v1/db/" + encodeURIComponent(db || "system") + rest;
}

export function query(db, sql, params) {
  return api("POST", dbPath(db, "/query"), params ? { sql, params } : { sql });
}

// ---- DOM builders ----------------------------------------------------------------------

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (k === "text") node.textContent = v;
    else node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(isExact(c) ? c.rawJSON : String(c)));
  }
  return node;
}

export function notice(kind, ...text) {
  return el("div", { class: "notice " + kind, role: kind === "error" ? "alert" : "status" }, ...text);
}

// How a failed call shows on a page, in the server's words. 0A000 is not only a missing engine
// (whose message says so) but also a request of the wrong shape, such as a cache command that
// needs a connection of its own; the message tells which.
export function errorNotice(err, what) {
  const code = err instanceof ApiError ? err.code + ": " : "";
  return notice("error", code + err.message);
}

function cellText(v) {
  if (v === null || v === undefined) return el("span", { class: "null" }, "null");
  if (v instanceof Node) return v;
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

const isoTime = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)$/;

// A server time (RFC 3339) in the browser's local time, the exact form on hover.
export function localTime(v) {
  if (typeof v !== "string" || !isoTime.test(v)) return cellText(v);
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return v;
  return el("time", { datetime: v, title: v }, d.toLocaleString());
}

// Record fields named "at" or "...At" hold times; query results keep their own names and forms.
function timeField(key) {
  return key === "at" || /[a-z]At$/.test(key);
}

// A table of rows; `columns` are names, `rows` arrays or objects. With `opts.asGiven` every
// value shows as the server sent it: query results, whose column names are the user's.
export function dataTable(columns, rows, opts = {}) {
  const head = el("tr", {}, columns.map((c) => el("th", { scope: "col" }, c.label || c.name || c)));
  const body = rows.map((r, i) =>
    el(
      "tr",
      {},
      columns.map((c, j) => {
        const key = c.name || c;
        const v = Array.isArray(r) ? r[j] : r[key];
        return el("td", {}, c.render ? c.render(v, r, i) : timeField(key) && !opts.asGiven ? localTime(v) : cellText(v));
      }),
    ),
  );
  if (!rows.length)
    body.push(el("tr", {}, el("td", { colspan: columns.length, class: "empty" }, opts.empty || "Nothing here yet.")));
  return el(
    "div",
    { class: "table-wrap" },
    el("table", { class: "grid" }, opts.caption ? el("caption", {}, opts.caption) : null, el("thead", {}, head), el("tbody", {}, body)),
  );
}

// A table of any list of plain objects, its columns the union of their keys.
export function objectTable(items, opts) {
  const cols = [];
  for (const it of items) for (const k of Object.keys(it || {})) if (!cols.includes(k)) cols.push(k);
  return dataTable(cols, items, opts);
}

export function field(label, input, hint) {
  const id = input.id || "f-" + Math.random().toString(36).slice(2, 9);
  input.id = id;
  return el("div", { class: "field" }, el("label", { for: id }, label), input, hint ? el("small", {}, hint) : null);
}

export function input(attrs) {
  return el("input", { type: "text", ...attrs });
}

export function button(label, attrs = {}) {
  return el("button", { type: "button", ...attrs }, label);
}

// A form whose submit runs `onsubmit(values)`; its error shows above the buttons.
export function form(fields, submitLabel, onsubmit, opts = {}) {
  const status = el("div", { class: "form-status", "aria-live": "polite" });
  const submit = el("button", { type: "submit", class: "primary" }, submitLabel);
  const f = el("form", { class: "form" + (opts.inline ? " inline" : ""), novalidate: opts.novalidate }, fields, status, el("div", { class: "actions" }, submit, opts.extra || null));
  f.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    status.replaceChildren();
    submit.disabled = true;
    try {
      const values = Object.fromEntries(new FormData(f).entries());
      await onsubmit(values, status);
    } catch (err) {
      status.replaceChildren(errorNotice(err));
    } finally {
      submit.disabled = false;
    }
  });
  return f;
}

export function card(title, ...content) {
  return el("section", { class: "card" }, title ? el("h2", {}, title) : null, ...content);
}

export function stat(label, value) {
  return el("div", { class: "stat" }, el("span", { class: "stat-value" }, value), el("span", { class: "stat-label" }, label));
}

export function params() {
  return new URLSearchParams(location.search);
}

// The one-time code after "#" of a setup or recovery link. A link mangled on its way (a mail
// program's "%" with no hex after it) is handed on as it is, for the server to refuse in words.
export function linkCode() {
  const raw = location.hash.replace(/^#/, "");
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

// Bytes as text: UTF-8 as it is; bytes that are not, as printable ASCII with every other byte
// (the backslash too, so the text reads back one way) as \xNN.
export function bytesText(bytes) {
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return Array.from(bytes, (b) => (b >= 0x20 && b < 0x7f && b !== 0x5c ? String.fromCharCode(b) : "\\x" + b.toString(16).padStart(2, "0"))).join("");
  }
}

export function link(href, text) {
  return el("a", { href }, text);
}

export function formatBytes(n) {
  if (typeof n !== "number") return "–";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i ? n.toFixed(1) : n) + " " + units[i];
}

// A section that loads once and shows its answer, or the error in its place.
export async function loaded(container, load, show, what) {
  container.replaceChildren(el("p", { class: "loading" }, "Loading…"));
  try {
    const data = await load();
    container.replaceChildren(show(data));
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) return toLogin();
    container.replaceChildren(errorNotice(err, what));
  }
}

// ---- the current database ----------------------------------------------------------------

export function currentDb() {
  return params().get("db") || localStorage.getItem("wardhall.db") || "system";
}

export function setCurrentDb(db) {
  localStorage.setItem("wardhall.db", db);
}

// ---- the page frame -----------------------------------------------------------------------

const NAV = [
  ["Overview", [["/", "Home"]]],
  [
    "Data",
    [
      ["/db", "Databases"],
      ["/tables", "Tables"],
      ["/sql", "SQL"],
      ["/keys", "API keys"],
      ["/audit", "Audit log"],
      ["/safety", "Backups"],
    ],
  ],
  [
    "Engines",
    [
      ["/cache", "Cache"],
      ["/streams", "Streams"],
      ["/objects", "Objects"],
      ["/search", "Search"],
      ["/flow", "Flow"],
    ],
  ],
  [
    "Server",
    [
      ["/engines", "Engines"],
      ["/performance", "Performance"],
      ["/cluster", "Cluster"],
      ["/migrations", "Migrations"],
      ["/loadtest", "Load test"],
      ["/settings", "Settings"],
    ],
  ],
];

function logo() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 32 32");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "logo");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", "M4 6h24v4H18v16h-4V10H4z");
  const dot = document.createElementNS(ns, "circle");
  dot.setAttribute("cx", "25");
  dot.setAttribute("cy", "24");
  dot.setAttribute("r", "3");
  svg.append(path, dot);
  return svg;
}

export function toLogin() {
  const next = location.pathname + location.search;
  location.replace("/login?next=" + encodeURIComponent(next));
}

function frame(title, operator, main) {
  const here = location.pathname.replace(/\/+$/, "") || "/";
  const nav = el(
    "nav",
    { class: "sidebar", "aria-label": "Console" },
    el("a", { class: "brand", href: "/" }, logo(), el("span", {}, "Wardhall")),
    NAV.map(([group, items]) =>
      el(
        "div",
        { class: "nav-group" },
        el("h3", {}, group),
        el(
          "ul",
          {},
          items.map(([href, label]) =>
            el("li", {}, el("a", { href, "aria-current": href === here ? "page" : null }, label)),
          ),
        ),
      ),
    ),
  );
  const signOut = button("Sign out", {
    class: "ghost",
    onclick: async () => {
      try {
        await consoleApi.signOut();
        location.replace("/login");
      } catch (err) {
        document.querySelector("main").prepend(errorNotice(err));
      }
    },
  });
  const top = el(
    "header",
    { class: "topbar" },
    el("h1", {}, title),
    el("div", { class: "who" }, operator ? el("span", { class: "email" }, operator.email) : null, signOut),
  );
  return el("div", { class: "shell" }, nav, el("div", { class: "content" }, top, el("main", { id: "main" }, main)));
}

// A page of the signed-in console: the frame, then `render(main, ctx)`.
export async function page(title, render, opts = {}) {
  document.title = "Wardhall · " + title;
  if (opts.public) {
    const main = el("main", { class: "public", id: "main" });
    document.body.replaceChildren(main);
    await render(main, {});
    return;
  }
  let me;
  try {
    me = await api("GET", "/v1/console/me");
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) {
      try {
        const st = await consoleApi.status();
        if (st.setupRequired) return location.replace("/setup");
      } catch {}
      return toLogin();
    }
    document.body.replaceChildren(el("main", { class: "public" }, errorNotice(err)));
    return;
  }
  const main = el("div", { class: "stack" });
  document.body.replaceChildren(frame(title, me.operator, main));
  await render(main, { operator: me.operator });
}

// A database picker that remembers its choice and re-renders the page on change.
export async function dbPicker(onchange) {
  const select = el("select", { name: "db", "aria-label": "Database" });
  const current = currentDb();
  let names = ["system"];
  try {
    const list = await api("GET", "/v1/databases");
    names = (list.databases || []).map((d) => d.name);
    if (!names.includes("system")) names.unshift("system");
  } catch {}
  if (!names.includes(current)) names.push(current);
  for (const n of names) select.append(el("option", { value: n, selected: n === current }, n));
  select.addEventListener("change", () => {
    setCurrentDb(select.value);
    const p = params();
    p.set("db", select.value);
    history.replaceState(null, "", location.pathname + "?" + p.toString());
    onchange(select.value);
  });
  return el("div", { class: "picker" }, el("label", {}, "Database ", select));
}

// A chart of one or more series over time, drawn on a canvas.
export function lineChart(canvas, series, opts = {}) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 600;
  const h = canvas.clientHeight || 200;
  canvas.width = w * dpr;
  canvas.height = h * dpr;
  const g = canvas.getContext("2d");
  g.scale(dpr, dpr);
  g.clearRect(0, 0, w, h);
  const pad = { l: 48, r: 12, t: 12, b: 24 };
  const all = series.flatMap((s) => s.points);
  const max = Math.max(opts.min || 1, ...all.map((p) => p[1]));
  const t0 = all.length ? Math.min(...all.map((p) => p[0])) : 0;
  const t1 = all.length ? Math.max(...all.map((p) => p[0])) : 1;
  const x = (t) => pad.l + ((t - t0) / Math.max(1, t1 - t0)) * (w - pad.l - pad.r);
  const y = (v) => h - pad.b - (v / max) * (h - pad.t - pad.b);
  const style = getComputedStyle(canvas);
  g.strokeStyle = style.getPropertyValue("--grid") || "#ddd";
  g.fillStyle = style.getPropertyValue("--muted") || "#666";
  g.font = "11px system-ui, sans-serif";
  g.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const v = (max * i) / 4;
    g.beginPath();
    g.moveTo(pad.l, y(v));
    g.lineTo(w - pad.r, y(v));
    g.stroke();
    g.fillText(v.toFixed(v < 10 ? 1 : 0) + (opts.unit || ""), 4, y(v) + 4);
  }
  for (const s of series) {
    g.strokeStyle = s.color;
    g.lineWidth = 2;
    g.beginPath();
    s.points.forEach((p, i) => (i ? g.lineTo(x(p[0]), y(p[1])) : g.moveTo(x(p[0]), y(p[1]))));
    g.stroke();
  }
}
