import { api, button, card, dataTable, el, errorNotice, formatBytes, input, field, notice, page, stat, ApiError, toLogin } from "/static/app.js";

// Member ids stay below 2^53, so they are exact as numbers; the page writes them in decimal,
// as the API and the server's messages do, so that an id copied from here fits a command.
const memberId = (id) => String(id);

function ago(ms) {
  if (typeof ms !== "number") return "never";
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  return s < 60 ? s + " s ago" : Math.round(s / 60) + " min ago";
}

function percent(v) {
  return typeof v === "number" ? v.toFixed(1) + " %" : "–";
}

function membersTable(cluster, onRemove) {
  const leader = cluster.leader;
  const rows = (cluster.members || []).map((m) => ({ ...m, me: m.id === cluster.me }));
  return dataTable(
    [
      { name: "name", label: "Server", render: (v, r) => el("span", {}, v || memberId(r.id), r.me ? el("small", { class: "muted" }, " (this server)") : null) },
      { name: "id", label: "Member", render: (v) => el("code", {}, memberId(v)) },
      { name: "role", label: "Role", render: (v, r) => el("span", { class: r.id === leader ? "status-ok" : "" }, v) },
      { name: "online", label: "Online", render: (v, r) => el("span", { class: v ? "status-ok" : "status-off" }, v ? "online" : "offline since " + ago(r.lastSeenMs)) },
      { name: "health", label: "CPU / memory", render: (h) => percent(h && h.cpuPercent) + " / " + percent(h && h.memoryPercent) },
      { name: "health", label: "Disk free", render: (h) => (h ? formatBytes(h.diskFreeBytes) : "–") },
      { name: "health", label: "Databases", render: (h) => (h ? String(h.databases) : "–") },
      { name: "meshAddr", label: "Mesh address", render: (v) => el("code", {}, v) },
      { name: "version", label: "Version" },
      { name: "matched", label: "Log matched", render: (v) => (v === null || v === undefined ? "–" : String(v)) },
      { name: "id", label: "Actions", render: (id, r) => button("Remove", { class: "danger", onclick: () => onRemove(id, r.name || memberId(id)) }) },
    ],
    rows,
    { caption: "Members of cluster " + cluster.clusterId, empty: "No members yet." },
  );
}

function placementsTable(databases) {
  if (!databases || !databases.length) return null;
  return dataTable(
    [
      "name",
      { name: "home", render: (v) => el("code", {}, memberId(v)) },
      "version",
      "copies",
      { name: "moving", render: (m) => (m ? m.slots + " slots " + memberId(m.from) + " → " + memberId(m.to) + (m.frozen ? " (frozen)" : "") : "–") },
      { name: "copying", render: (m) => (m ? m.slots + " slots " + memberId(m.from) + " → " + memberId(m.to) : "–") },
      { name: "activity", render: (v) => v || "–" },
    ],
    databases,
    { caption: "Spread databases" },
  );
}

// Local databases of this server on their way into the cluster: copied into a share, their
// spread layout not recorded yet; their requests wait meanwhile.
function movingInNotice(names) {
  if (!names || !names.length) return null;
  return notice("pending", names.join(", ") + (names.length > 1 ? " are" : " is") + " moving to the cluster; requests for " + (names.length > 1 ? "them" : "it") + " wait until " + (names.length > 1 ? "they are" : "it is") + " spread.");
}

// Each spread database's share on every member that holds part of it: slots owned, copies
// held and the keys counted there.
function holdersTables(holders) {
  if (!holders || !holders.databases || !holders.databases.length) return [];
  return holders.databases.map((db) =>
    dataTable(
      [
        { name: "id", label: "Member", render: (id) => el("span", {}, el("code", {}, memberId(id)), id === db.home ? " (home)" : "") },
        { name: "slots", label: "Slots", render: (v) => String(v) },
        { name: "copies", label: "Copies", render: (v) => String(v) },
        { name: "keys", label: "Keys", render: (v, r) => (v === null || v === undefined ? r.error || "–" : String(v)) },
      ],
      db.servers || [],
      { caption: "Slots of " + db.name },
    ),
  );
}

page("Cluster", async (main) => {
  const summary = el("div");
  const members = el("div");
  const actions = el("div", { "aria-live": "polite" });
  const invited = el("div", { "aria-live": "polite" });
  let timer = null;

  async function refresh() {
    let answer;
    try {
      answer = await api("GET", "/v1/cluster");
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) return toLogin();
      members.replaceChildren(errorNotice(err, "The cluster"));
      return;
    }
    if (!answer.cluster) {
      summary.replaceChildren();
      members.replaceChildren(
        answer.available
          ? notice("info", "This server (" + answer.name + ") is in no cluster yet. The first invitation starts one, with this server as its only member.")
          : notice("pending", answer.reason || "This server cannot form a cluster."),
      );
      return;
    }
    const c = answer.cluster;
    const leader = (c.members || []).find((m) => m.id === c.leader);
    const online = (c.members || []).filter((m) => m.online).length;
    summary.replaceChildren(
      el(
        "div",
        { class: "stats" },
        stat("Cluster", c.clusterId),
        stat("Leader", leader ? leader.name || memberId(leader.id) : "none"),
        stat("Members online", online + " of " + (c.members || []).length),
        stat("Open invitations", String(c.invitations)),
        stat("Term", String(c.term)),
        stat("Commit index", String(c.commitIndex)),
      ),
      el("p", { class: "muted" }, "This server is reached by the others at ", el("code", {}, answer.meshAddress), c.changePending ? " · a membership change is in progress" : ""),
    );
    let holders = null;
    if (answer.databases && answer.databases.length) {
      try {
        holders = await api("GET", "/v1/cluster/databases");
      } catch (err) {
        holders = null;
      }
    }
    members.replaceChildren(membersTable(c, remove), movingInNotice(answer.movingIn) || "", placementsTable(answer.databases) || "", ...holdersTables(holders));
  }

  async function remove(id, name) {
    if (!confirm("Remove " + name + " from the cluster? It stops taking part, and its identity is retired.")) return;
    try {
      const r = await api("DELETE", "/v1/cluster/members/" + id);
      actions.replaceChildren(notice("ok", r.draining !== undefined ? name + " holds data; it is draining and leaves once its data has moved." : name + " was removed from the cluster."));
    } catch (err) {
      actions.replaceChildren(errorNotice(err, "The cluster"));
    }
    refresh();
  }

  const ttl = input({ type: "number", min: "5", max: "1440", value: "60", name: "ttlMinutes" });
  const create = button("Create invitation", {
    class: "primary",
    onclick: async () => {
      create.disabled = true;
      try {
        const r = await api("POST", "/v1/cluster/invites", { ttlMinutes: Number(ttl.value) || 60 });
        invited.replaceChildren(
          notice("ok", "Invitation valid until " + new Date(r.expiresAt).toLocaleString() + ". It can be used once."),
          r.command ? el("div", {}, el("h3", {}, "Install and join on a new Linux server"), el("pre", { class: "code secret" }, r.command)) : null,
          el("h3", {}, "Join with Tarvik already installed"),
          el("pre", { class: "code secret" }, r.joinCommand),
          el("p", { class: "muted" }, "The new server first asks ", (r.meshAddresses || []).map((a) => el("code", {}, a + " ")), "on their mesh port."),
        );
      } catch (err) {
        invited.replaceChildren(errorNotice(err, "The cluster"));
      } finally {
        create.disabled = false;
      }
      refresh();
    },
  });

  main.append(
    card("Cluster", summary, members, actions),
    card(
      "Invite a server",
      el("p", { class: "muted" }, "An invitation lets one more server join this cluster. On a server in no cluster, the first invitation starts the cluster."),
      field("Valid for (minutes)", ttl, "5 to 1440"),
      create,
      invited,
    ),
  );
  await refresh();
  // Liveness and health change by themselves; the page follows them while it is open.
  timer = setInterval(() => {
    if (!document.body.contains(members)) return clearInterval(timer);
    if (!document.hidden) refresh();
  }, 5000);
});
