import { el, page } from "/static/app.js";

page(
  "Not found",
  async (main) => {
    main.append(el("div", { class: "auth" }, el("h1", {}, "Nothing here"), el("p", {}, "The console has no page at this address."), el("p", {}, el("a", { href: "/" }, "Go to the console's home"))));
  },
  { public: true },
);
