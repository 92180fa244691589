import { ApiError, api, card, dbPicker, dbPath, currentDb, el, errorNotice, objectTable, page, toLogin } from "/static/app.js";

// The flow feed is polled: the console reaches the API only through its proxy, which carries
// plain requests.
page("Flow", async (main) => {
  let db = currentDb();
  const body = el("div", { "aria-live": "polite" });
  let timer;
  const poll = async () => {
    clearTimeout(timer);
    try {
      const data = await api("GET", dbPath(db, "/flow"));
      body.replaceChildren(objectTable(data.samples || data.events || [], { empty: "No traffic yet." }));
      timer = setTimeout(poll, 2000);
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) return toLogin();
      body.replaceChildren(errorNotice(err, "The flow feed"));
      // A server restarting or out of reach for a moment: the feed goes on once it answers.
      timer = setTimeout(poll, 2000);
    }
  };
  main.append(await dbPicker((d) => { db = d; poll(); }), card("Requests as they arrive", body));
  poll();
});
