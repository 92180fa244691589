import { api, card, currentDb, dataTable, dbPath, el, field, form, input, loaded, notice, objectTable, page, params } from "/static/app.js";

const SHOWN = 50; // newest records shown, over all partitions
const PARTITIONS_READ = 32; // partitions holding records that are read for them

page("Stream", async (main) => {
  const db = currentDb();
  const name = params().get("name") || "";
  const info = el("div");
  const records = el("div");
  const base = dbPath(db, "/streams/" + encodeURIComponent(name));
  // A record lands in the partition of its key, so every partition that holds records is read:
  // the newest of each, then the newest of them all.
  const read = () => loaded(records, async () => {
    const list = await api("GET", dbPath(db, "/streams"));
    const topic = (list.streams || []).find((s) => s.name === name);
    if (!topic) throw new Error("There is no stream " + name + " in " + db + ".");
    const parts = topic.partitionDetails || [];
    info.replaceChildren(dataTable(["partition", "start", "end", "lastStable", "bytes"], parts,
      { caption: topic.partitions + (topic.partitions === 1 ? " partition" : " partitions") + ", " + topic.messages + " records" }));
    const holding = parts.filter((p) => p.end > p.start);
    const answers = await Promise.all(holding.slice(0, PARTITIONS_READ).map((p) =>
      api("GET", base + "?partition=" + p.partition + "&from=" + Math.max(p.start, p.end - SHOWN) + "&limit=" + SHOWN)));
    const all = answers.flatMap((a) => a.messages || []);
    all.sort((a, b) => a.timestamp - b.timestamp || a.partition - b.partition || a.offset - b.offset);
    return { messages: all.slice(-SHOWN), skipped: holding.length - PARTITIONS_READ };
  }, (data) => el("div", {},
    data.skipped > 0 ? notice("info", "Records of the first " + PARTITIONS_READ + " partitions that hold any; " + data.skipped + " more are not read here.") : null,
    objectTable(data.messages, { empty: "No records." })), "Streams");
  main.append(
    el("p", {}, el("a", { href: "/streams?db=" + encodeURIComponent(db) }, "← Streams of " + db)),
    card(name, info),
    card("Publish", form([field("Key", input({ name: "key" })), field("Value", input({ name: "value", required: true }))], "Publish", async (v, out) => {
      const r = await api("POST", base, { records: [{ key: v.key || null, value: v.value }] });
      out.replaceChildren(notice("ok", "Published: " + JSON.stringify(r)));
      read();
    })),
    card("Records, newest " + SHOWN, records),
  );
  read();
});
