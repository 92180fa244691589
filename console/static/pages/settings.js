import { api, card, consoleApi, el, field, form, input, notice, page, stat } from "/static/app.js";

page("Settings", async (main, { operator }) => {
  const status = await consoleApi.status();
  main.append(
    card("Your account", el("div", { class: "stats" }, stat("Name", operator.name), stat("Email", operator.email), stat("Created", operator.createdAt), stat("Last sign-in", operator.lastLoginAt || "–"))),
    card("Change the password",
      el("p", { class: "muted" }, "Every session of the account ends, this one included: you sign in again afterwards."),
      form(
        [
          field("Current password", input({ name: "currentPassword", type: "password", autocomplete: "current-password", required: true })),
          field("New password", input({ name: "newPassword", type: "password", autocomplete: "new-password", required: true }), "At least " + status.minPasswordLength + " characters."),
        ],
        "Change password",
        async (v, out) => {
          await api("POST", "/v1/console/password", v);
          out.replaceChildren(notice("ok", "Changed. Signing you out…"));
          setTimeout(() => location.replace("/login"), 800);
        },
      )),
    card("Server", el("div", { class: "stats" }, stat("Version", status.version), stat("Terms version", status.termsVersion))),
  );
});
