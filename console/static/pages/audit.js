import { api, button, card, dataTable, dbPicker, dbPath, currentDb, el, loaded, page } from "/static/app.js";

const PAGE = 25;

// The log is read newest first with a limit; pages are slices of one read, and an older page
// past the read asks for more (up to the server's 1000).
page("Audit log", async (main) => {
  let db = currentDb();
  let pageNo = 0;
  let entries = [];
  let limit = 100;
  const body = el("div");
  const pager = el("div", { class: "actions" });
  const render = () => {
    const slice = entries.slice(pageNo * PAGE, (pageNo + 1) * PAGE);
    const more = entries.length === limit && limit < 1000;
    pager.replaceChildren(
      button("Newer", { disabled: pageNo === 0, onclick: () => { pageNo--; render(); } }),
      el("span", { class: "muted" }, "Page " + (pageNo + 1) + " · entries " + (entries.length ? pageNo * PAGE + 1 : 0) + "–" + (pageNo * PAGE + slice.length)),
      button("Older", { disabled: (pageNo + 1) * PAGE >= entries.length && !more, onclick: async () => {
        pageNo++;
        if (pageNo * PAGE >= entries.length && more) { limit = Math.min(1000, limit * 4); await load(); } else render();
      } }),
    );
    body.replaceChildren(dataTable(["seq", "at", "action", "keyId", "role", { name: "detail", render: (v) => el("code", {}, JSON.stringify(v)) }], slice, { empty: "No entries." }));
  };
  const load = () => loaded(body, () => api("GET", dbPath(db, "/audit?limit=" + limit)), (data) => {
    entries = data.entries || [];
    setTimeout(render);
    return el("div");
  }, "The audit log");
  main.append(await dbPicker((d) => { db = d; pageNo = 0; limit = 100; load(); }), card("Entries, newest first", body, pager));
  load();
});
