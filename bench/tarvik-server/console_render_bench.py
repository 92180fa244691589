#!/usr/bin/python3
"""The console home page's first render in Debian's headless chromium, on loopback: the account
is set up from the link and signed in, then the home page is loaded RUNS times (3 by default)
with the browser's cache emptied before each. Each run reports the first contentful paint and
the moment the page's figures (its .stats cards, filled from the API) are in the document, both
from the start of the navigation; the best run of each is the figure.

usage: bench/tarvik-server/console_render_bench.py [tarvik executable]
"""

import os
import re
import shutil
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(root, "engines", "tarvik-server", "tests"))
from console_browser_test import Browser, Tarvik, fill  # noqa: E402  (the browser driver of the console tests)

PASSWORD = "correct horse battery staple for the bench"

# Notes the first moment the figures are in the document, watching every change from the start.
WATCH = """
window.__figures = null;
new MutationObserver((_, o) => {
  if (document.querySelector('.stats .stat')) { window.__figures = performance.now(); o.disconnect(); }
}).observe(document, {childList: true, subtree: true});
"""


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release", "engines", "tarvik-server",
                                                                 "tarvik")
    runs = int(os.environ.get("RUNS", "3"))
    work = tempfile.mkdtemp(prefix="tarvik-render-")
    server = browser = None
    try:
        data = os.path.join(work, "data")
        server = Tarvik(binary, data)
        base = "http://127.0.0.1:%d" % server.port
        with open(os.path.join(data, "Create your account.url"), encoding="ascii") as f:
            code = re.search(r"#(su_[0-9a-f]{48})", f.read()).group(1)
        browser = Browser(os.path.join(work, "profile"))
        browser.goto(base + "/setup#" + code)
        browser.wait_for("!!document.querySelector('[name=email]')", "the setup form")
        fill(browser, {"name": "Bench Operator", "email": "bench@example.com", "password": PASSWORD})
        browser.eval("document.querySelector('#terms').click(), true")
        browser.eval("document.querySelector('form button[type=submit]').click(), true")
        browser.wait_for("location.pathname === '/' && !!document.querySelector('.stats .stat')", "the home page")

        browser.send("Network.enable", session=True)
        browser.send("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH}, session=True)
        paints, figures = [], []
        for _ in range(runs):
            browser.goto("about:blank")
            browser.wait_for("location.href === 'about:blank'", "a blank page")
            browser.send("Network.clearBrowserCache", session=True)
            browser.goto(base + "/")
            browser.wait_for("window.__figures !== null && location.pathname === '/' && "
                             "performance.getEntriesByName('first-contentful-paint').length > 0", "the home page's figures")
            paints.append(browser.eval("performance.getEntriesByName('first-contentful-paint')[0].startTime"))
            figures.append(browser.eval("window.__figures"))
        print("runs: " + ", ".join("paint %.0f ms / figures %.0f ms" % (p, f) for p, f in zip(paints, figures)))
        print("home page first contentful paint: %.0f ms (best of %d)" % (min(paints), runs))
        print("home page figures drawn: %.0f ms (best of %d); goal under 300 ms" % (min(figures), runs))
        if browser.problems:
            print("the page logged problems:\n  " + "\n  ".join(browser.problems))
        return 0
    finally:
        if browser:
            browser.close()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
