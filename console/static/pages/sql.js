import { api, card, dataTable, dbPicker, dbPath, currentDb, el, errorNotice, notice, page, query, toLogin } from "/static/app.js";

// The statements of a script, split at ";" outside quotes, dollar quotes and comments: one
// statement goes to the query endpoint, several to the transaction endpoint as one unit. A stretch
// that holds only comments (a statement commented out after the last ";") is no statement.
function statements(text) {
  const out = [];
  let start = 0;
  let code = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "'" || c === '"') {
      code = true;
      // In an E'...' string a backslash escapes the next character, a quote too.
      const escapes = c === "'" && /[Ee]/.test(text[i - 1] || "") && !/[A-Za-z0-9_$]/.test(text[i - 2] || "");
      let j = i + 1;
      while (j < text.length && text[j] !== c) j += escapes && text[j] === "\\" ? 2 : 1;
      i = Math.min(j, text.length);
    } else if (c === "-" && text[i + 1] === "-") {
      const end = text.indexOf("\n", i);
      i = end < 0 ? text.length : end;
    } else if (c === "/" && text[i + 1] === "*") {
      const end = text.indexOf("*/", i + 2);
      i = end < 0 ? text.length : end + 1;
    } else if (c === "$") {
      code = true;
      const m = /^\$[A-Za-z_0-9]*\$/.exec(text.slice(i));
      if (m) {
        const end = text.indexOf(m[0], i + m[0].length);
        i = end < 0 ? text.length : end + m[0].length - 1;
      }
    } else if (c === ";") {
      if (code) out.push(text.slice(start, i));
      start = i + 1;
      code = false;
    } else if (!/\s/.test(c)) {
      code = true;
    }
  }
  if (code) out.push(text.slice(start));
  return out.map((s) => s.trim());
}

page("SQL", async (main) => {
  let db = currentDb();
  const editor = el("textarea", { name: "sql", class: "code", rows: 8, spellcheck: "false", "aria-label": "SQL statement" });
  editor.value = localStorage.getItem("wardhall.sql") || "select 1 as one";
  const out = el("div", { class: "results", "aria-live": "polite" });
  const run = el("button", { type: "button", class: "primary" }, "Run");
  const execute = async () => {
    localStorage.setItem("wardhall.sql", editor.value);
    run.disabled = true;
    const t0 = performance.now();
    try {
      const list = statements(editor.value);
      let r;
      let warning;
      if (list.length > 1) {
        const all = await api("POST", dbPath(db, "/transaction"), { statements: list.map((sql) => ({ sql })) });
        r = all.results[all.results.length - 1];
        r.command = list.length + " statements in one transaction; the last: " + r.command;
        warning = all.warning;
      } else {
        r = await query(db, editor.value);
        warning = r.warning;
      }
      const ms = (performance.now() - t0).toFixed(1);
      out.replaceChildren(
        el("p", { class: "muted" }, r.command + " · " + r.rowCount + " rows · " + ms + " ms"),
        // The statement ran, but not quite as written: a value taken in another type, a float
        // that goes out as null, a write the replicas have not confirmed.
        warning ? notice("pending", "Warning: " + warning) : null,
        r.columns.length ? dataTable(r.columns.map((c) => ({ name: c.name, label: c.name + " · " + c.type })), r.rows, { asGiven: true }) : el("p", {}, "Done."),
      );
    } catch (err) {
      if (err.status === 401) return toLogin();
      out.replaceChildren(errorNotice(err));
    } finally {
      run.disabled = false;
    }
  };
  run.addEventListener("click", execute);
  editor.addEventListener("keydown", (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && ev.key === "Enter") {
      ev.preventDefault();
      execute();
    }
  });
  main.append(
    await dbPicker((d) => (db = d)),
    card("Statement", editor, el("div", { class: "actions" }, run, el("span", { class: "muted" }, "Ctrl+Enter runs it"))),
    card("Result", out),
  );
});
