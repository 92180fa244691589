import { api, bytesText, card, dbPicker, dbPath, currentDb, el, errorNotice, field, form, input, loaded, notice, objectTable, page, stat } from "/static/app.js";

page("Cache", async (main) => {
  let db = currentDb();
  const stats = el("div");
  const out = el("div", { "aria-live": "polite" });
  const refresh = () => loaded(stats, () => api("GET", dbPath(db, "/cache")), (s) => el("div", { class: "stats" }, Object.entries(s).filter(([, v]) => typeof v !== "object").map(([k, v]) => stat(k, String(v)))), "The cache");
  const show = (r) => out.replaceChildren(el("pre", { class: "code" },
    r instanceof Uint8Array ? bytesText(r) : typeof r === "string" ? r : JSON.stringify(r, null, 2)));
  const fail = (err) => out.replaceChildren(errorNotice(err, "The cache"));
  main.append(
    await dbPicker((d) => { db = d; refresh(); }),
    card("Keyspace", stats),
    card("Run a command",
      form([field("Command", input({ name: "command", placeholder: "SET greeting hello", required: true }))], "Run", async (v) => {
        const args = (v.command.match(/"[^"]*"|\S+/g) || []).map((a) => a.replace(/^"|"$/g, ""));
        // An error reply takes the answer's place, so that an earlier answer is not read as this one's.
        try { show(await api("POST", dbPath(db, "/cache/command"), { args })); } catch (err) { fail(err); }
        refresh();
      }, { inline: true })),
    card("Look up a key",
      form([field("Key", input({ name: "key", required: true }))], "Get", async (v) => {
        try { show(await api("GET", dbPath(db, "/cache/" + encodeURIComponent(v.key)))); } catch (err) { fail(err); }
      }, { inline: true })),
    card("Answer", out),
  );
  refresh();
});
