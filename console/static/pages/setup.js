import { consoleApi, el, field, form, input, link, linkCode, notice, page } from "/static/app.js";

page(
  "Create your account",
  async (main) => {
    // A link opened over this page changes only the part after "#".
    window.addEventListener("hashchange", () => location.reload());
    const code = linkCode();
    const status = await consoleApi.status();
    const box = el("div", { class: "auth" }, el("h1", {}, "Create the console account"));
    main.append(box);
    if (!status.setupRequired) {
      box.append(notice("info", "This server already has its account. ", link("/login", "Sign in")));
      return;
    }
    if (!code) {
      box.append(notice("error", "This page needs the one-time link that ", el("code", {}, "tarvik setup-link"), " prints on the server."));
      return;
    }
    const terms = el("input", { type: "checkbox", name: "terms", id: "terms", required: true });
    box.append(
      el("p", { class: "muted" }, "One account per server. It has full rights over every database."),
      form(
        [
          field("Your name", input({ name: "name", autocomplete: "name", required: true })),
          field("Email", input({ name: "email", type: "email", autocomplete: "username", required: true })),
          field("Password", input({ name: "password", type: "password", autocomplete: "new-password", minlength: status.minPasswordLength, required: true }),
            "At least " + status.minPasswordLength + " characters."),
          el("div", { class: "check" }, terms, el("label", { for: "terms" }, "I have read and accept the ", link("/legal", "Terms of Use"), " (version " + status.termsVersion + ")")),
        ],
        "Create account",
        async (v) => {
          await consoleApi.setup({
            setupCode: code,
            email: v.email,
            name: v.name,
            password: v.password,
            acceptedTermsVersion: terms.checked ? status.termsVersion : null,
          });
          history.replaceState(null, "", "/setup");
          location.replace("/");
        },
      ),
    );
  },
  { public: true },
);
