import { ApiError, consoleApi, el, field, form, input, link, notice, page, params } from "/static/app.js";

function sameOriginPath(next) {
  if (!next || !next.startsWith("/")) return "/";
  let url;
  try {
    url = new URL(next, location.origin);
  } catch {
    return "/";
  }
  return url.origin === location.origin ? url.pathname + url.search + url.hash : "/";
}

page(
  "Sign in",
  async (main) => {
    const status = await consoleApi.status().catch(() => null);
    if (status && status.setupRequired) {
      main.append(
        el("div", { class: "auth" },
          el("h1", {}, "Wardhall"),
          notice("info", "This server has no console account yet. Open the one-time setup link that ",
            el("code", {}, "tarvik setup-link"), " prints on the server, or the file \u201cCreate your account.url\u201d in its data directory."),
        ),
      );
      return;
    }
    // Only a page of this console: browsers read "/\host" and "/<tab>/host" as another site.
    const safeNext = sameOriginPath(params().get("next"));
    main.append(
      el("div", { class: "auth" },
        el("h1", {}, "Sign in to Wardhall"),
        form(
          [
            field("Email", input({ name: "email", type: "email", autocomplete: "username", required: true })),
            field("Password", input({ name: "password", type: "password", autocomplete: "current-password", required: true })),
          ],
          "Sign in",
          async (v) => {
            await consoleApi.signIn(v.email, v.password);
            location.replace(safeNext);
          },
        ),
        el("p", { class: "muted" }, "Forgot the password? Ask for a recovery link with ", el("code", {}, "tarvik recovery-link --email <you>"), " on the server. ", link("/legal", "Terms of Use")),
      ),
    );
  },
  { public: true },
);
