import { el, page } from "/static/app.js";

page(
  "Terms of Use",
  async (main) => {
    main.append(
      el("article", { class: "auth prose" },
        el("h1", {}, "Terms of Use"),
        el("p", { class: "muted" }, "Version 2026-10-22"),
        el("p", {}, "This console manages the Tarvik server it is served by. The account you create here holds every right on this server: it can read, change and delete every database, key and file the server keeps."),
        el("p", {}, "You are responsible for the data you keep on this server, for who may reach it, and for keeping the account's password and the server's keys safe. The software is provided as it is, without warranty of any kind."),
        el("p", {}, el("a", { href: "/" }, "Back to the console")),
      ),
    );
  },
  { public: true },
);
