import { api, button, card, dataTable, dbPicker, dbPath, currentDb, el, errorNotice, field, form, input, loaded, notice, page } from "/static/app.js";

page("API keys", async (main) => {
  let db = currentDb();
  const list = el("div");
  const made = el("div");
  const refresh = () =>
    loaded(list, () => api("GET", dbPath(db, "/keys")), (data) =>
      dataTable(
        ["id", "name", "role", "tenant", { name: "admin", render: (v) => (v ? "yes" : "no") }, "createdAt",
          { name: "revokedAt", label: "Revoked" },
          { name: "", label: "Actions", render: (_, k) => k.revokedAt ? el("span", { class: "muted" }, "revoked") : button("Revoke", {
              class: "danger",
              onclick: async () => {
                if (!confirm("Revoke key " + k.name + "? Clients using it stop working at once.")) return;
                try {
                  await api("DELETE", dbPath(db, "/keys/" + encodeURIComponent(k.id)));
                  refresh();
                } catch (err) {
                  made.replaceChildren(errorNotice(err));
                }
              },
            }) },
        ],
        data.keys || [],
        { empty: "No keys." },
      ), "API keys");
  const admin = el("input", { type: "checkbox", name: "admin", id: "key-admin" });
  main.append(
    await dbPicker((d) => { db = d; refresh(); }),
    card("New key",
      form(
        [
          field("Name", input({ name: "name", required: true })),
          field("Role", input({ name: "role", value: "app", required: true })),
          field("Tenant", input({ name: "tenant" }), "Optional: rows of this tenant only."),
          el("div", { class: "check" }, admin, el("label", { for: "key-admin" }, "Admin key (bypasses row-level security)")),
        ],
        "Create key",
        async (v, out) => {
          const body = { name: v.name, role: v.role, admin: admin.checked || db === "system" };
          if (v.tenant) body.tenant = v.tenant;
          const k = await api("POST", dbPath(db, "/keys"), body);
          out.replaceChildren(notice("ok", "Key " + k.id + " created. Its secret is shown once: ", el("code", { class: "secret" }, k.key || "")));
          refresh();
        },
      )),
    made,
    card("Keys", list),
  );
  refresh();
});
