import { consoleApi, el, field, form, input, link, linkCode, notice, page } from "/static/app.js";

page(
  "Set a new password",
  async (main) => {
    // A link opened over this page changes only the part after "#".
    window.addEventListener("hashchange", () => location.reload());
    const code = linkCode();
    const status = await consoleApi.status();
    const box = el("div", { class: "auth" }, el("h1", {}, "Set a new password"));
    main.append(box);
    if (!code) {
      box.append(notice("error", "This page needs the one-time link that ", el("code", {}, "tarvik recovery-link --email <you>"), " prints on the server."));
      return;
    }
    box.append(
      form(
        [field("New password", input({ name: "password", type: "password", autocomplete: "new-password", required: true }), "At least " + status.minPasswordLength + " characters.")],
        "Set password",
        async (v, out) => {
          await consoleApi.recover(code, v.password);
          history.replaceState(null, "", "/recover");
          out.replaceChildren(notice("ok", "The password is set and every earlier session has ended. ", link("/login", "Sign in")));
        },
      ),
    );
  },
  { public: true },
);
