import { api, button, card, dataTable, dbPicker, dbPath, currentDb, el, errorNotice, loaded, notice, objectTable, page } from "/static/app.js";

page("Backups", async (main) => {
  let db = currentDb();
  const list = el("div");
  const out = el("div");
  const refresh = () => loaded(list, () => api("GET", dbPath(db, "/backups")), (data) => objectTable(data.backups || [], { empty: "No backups yet." }), "Backups");
  const act = (label, method, path, what) => button(label, { onclick: async () => {
    out.replaceChildren(el("p", { class: "loading" }, "Working…"));
    try {
      const r = await api(method, dbPath(db, path));
      // A verification that finds damage still answers 200, with "ok" false and its findings.
      const issues = r && r.ok === false ? (r.report && r.report.issues) || [] : null;
      if (issues)
        out.replaceChildren(
          notice("error", what + " found " + issues.length + (issues.length === 1 ? " problem" : " problems") + " in this database."),
          dataTable(["table", "kind", "detail"], issues, { empty: "The server gave no details." }),
        );
      else out.replaceChildren(notice("ok", what + ": ", el("code", {}, JSON.stringify(r))));
      refresh();
    } catch (err) {
      out.replaceChildren(errorNotice(err, what));
    }
  } });
  main.append(
    await dbPicker((d) => { db = d; refresh(); }),
    card("Protect this database", el("div", { class: "actions" }, act("Back up now", "POST", "/backups", "Backup"), act("Verify", "POST", "/verify", "Verification")), out),
    card("Backups", list),
  );
  refresh();
});
