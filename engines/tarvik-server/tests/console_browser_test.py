#!/usr/bin/python3
"""The console in a real browser: Debian's chromium, headless, driven over its DevTools
protocol. Starts the real executable on a fresh data directory, creates the account from the
setup link, signs in, runs a query on the SQL page, creates and revokes a key, visits every
page (a screenshot of each goes to the artefact folder), signs out and finds the pages
refused. Any script error or Content-Security-Policy violation on any page fails the test.
Answers that the server cannot easily be made to give (a damaged database's verification, a
failed poll) are given in its place through the DevTools protocol's request interception.

usage: console_browser_test.py <tarvik executable> <artefact folder>
"""

import base64
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import websocket

PASSWORD = "correct horse battery staple"
EMAIL = "ops@example.com"
PAGES = ["", "db", "tables", "table", "sql", "keys", "audit", "cache", "streams", "stream", "objects", "bucket",
         "search", "flow", "engines", "performance", "settings", "safety", "legal", "cluster", "migrations",
         "migration", "loadtest", "nowhere"]


class Failure(Exception):
    pass


class Tarvik:
    def __init__(self, binary, data):
        env = dict(os.environ, NO_COLOR="1", TARVIK_NO_HARDEN="1", TARVIK_LOADTEST_HOST_PAUSE="off")
        init = subprocess.run([binary, "init", "--data", data], capture_output=True, text=True, env=env)
        if init.returncode != 0:
            raise Failure("init failed: " + init.stderr)
        # The cluster page starts a cluster of one: its mesh listener stays on loopback.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            mesh_port = probe.getsockname()[1]
        self.proc = subprocess.Popen([binary, "serve", "--data", data, "--listen", "127.0.0.1:0",
                                      "--mesh-listen", "127.0.0.1:%d" % mesh_port],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.port = None
        deadline = time.time() + 30
        for line in self.proc.stdout:
            m = re.search(r"listening on http.*addr=127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
            if time.time() > deadline:
                break
        if not self.port:
            raise Failure("the server did not start")
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Browser:
    """One page of a headless chromium, spoken to over the DevTools protocol."""

    def __init__(self, profile):
        args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-port=0", "--window-size=1280,900"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        self.proc = subprocess.Popen(args + ["about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        url = None
        for line in self.proc.stderr:
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                url = m.group(1)
                break
        if not url:
            raise Failure("chromium did not start")
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()
        self.ws = websocket.create_connection(url, timeout=30)
        self.next_id = 0
        self.events = []
        self.problems = []
        self.fixtures = {}  # URL suffix -> [status, JSON body, answers left or None] given in the server's place
        self.paused = []
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.send(domain + ".enable", session=True)

    def send(self, method, params=None, session=False):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = self.session
        self.ws.send(json.dumps(msg))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})
            self.note(reply)

    def note(self, event):
        method = event.get("method")
        params = event.get("params", {})
        if method == "Runtime.exceptionThrown":
            d = params["exceptionDetails"]
            self.problems.append("script error: " + d.get("text", "") + " " +
                                 json.dumps(d.get("exception", {}).get("description", "")))
        elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            self.problems.append("console.error: " + json.dumps([a.get("value") for a in params.get("args", [])]))
        elif method == "Log.entryAdded":
            e = params["entry"]
            if e.get("source") == "security" or "Content Security Policy" in e.get("text", ""):
                self.problems.append("CSP: " + e.get("text", ""))
        elif method == "Page.javascriptDialogOpening":
            pass
        elif method == "Fetch.requestPaused":
            self.paused.append(params)

    def answer_with(self, suffix, status, body, times=None):
        """The page's requests whose URL ends with `suffix` get this answer (`times` times, or
        from now on), for answers that a test cannot easily make the server give: a damaged
        database's, or a server's that is briefly down."""
        self.fixtures[suffix] = [status, body, times]
        self.intercept()

    def intercept(self):
        if self.fixtures:
            self.send("Fetch.enable", {"patterns": [{"urlPattern": "*" + s, "requestStage": "Request"}
                                                    for s in self.fixtures]}, session=True)
        else:
            self.send("Fetch.disable", session=True)

    def serve_paused(self):
        used_up = False
        while self.paused:
            req = self.paused.pop(0)
            url = req["request"]["url"]
            suffix = next((k for k in self.fixtures if url.endswith(k) and self.fixtures[k][2] != 0), None)
            if suffix is None:
                self.send("Fetch.continueRequest", {"requestId": req["requestId"]}, session=True)
                continue
            status, body, times = self.fixtures[suffix]
            if times is not None:
                self.fixtures[suffix][2] = times - 1
                used_up = used_up or times == 1
            self.send("Fetch.fulfillRequest", {
                "requestId": req["requestId"], "responseCode": status,
                "responseHeaders": [{"name": "content-type", "value": "application/json"}],
                "body": base64.b64encode(json.dumps(body).encode()).decode()}, session=True)
        if used_up:
            self.fixtures = {k: v for k, v in self.fixtures.items() if v[2] != 0}
            self.intercept()

    def pump(self, seconds):
        self.ws.settimeout(seconds)
        try:
            while True:
                self.note(json.loads(self.ws.recv()))
        except websocket.WebSocketTimeoutException:
            pass
        finally:
            self.ws.settimeout(30)

    def eval(self, expression):
        r = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True, "returnByValue": True},
                      session=True)
        if "exceptionDetails" in r:
            raise Failure("evaluate " + expression + ": " + json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    def goto(self, url):
        self.send("Page.navigate", {"url": url}, session=True)

    def wait_for(self, expression, what, limit=15):
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                if self.eval(expression):
                    return
            except Failure:
                pass
            self.pump(0.1)
            self.serve_paused()
        raise Failure("timed out waiting for " + what + " at " + str(self.eval("location.href")) + "; the page says: " +
                      str(self.eval("document.body.innerText.slice(0, 400)")) + "; problems: " + "; ".join(self.problems))

    def settle(self):
        # The page has drawn once its frame or its public box is there and nothing loads.
        self.wait_for("document.readyState === 'complete' && !!document.querySelector('main') && "
                      "!document.querySelector('.loading')", "the page to settle")
        self.pump(0.3)

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png"}, session=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.send("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def js(text):
    return json.dumps(text)


def fill(browser, values):
    for name, value in values.items():
        browser.eval("(() => { const e = document.querySelector('[name=%s]'); e.value = %s; return true; })()"
                     % (name, js(value)))


def submit_card(browser, title, values):
    """Fills the form of the card headed `title` (pages hold several forms) and submits it."""
    find = ("[...document.querySelectorAll('section.card')].find(s => s.querySelector('h2') && "
            "s.querySelector('h2').textContent === %s && s.querySelector('button[type=submit]:not([disabled])'))"
            % js(title))
    browser.wait_for("!!" + find, "the form " + title)
    browser.eval("(() => { const c = %s; for (const [n, v] of Object.entries(%s))"
                 " c.querySelector('[name=' + n + ']').value = v;"
                 " c.querySelector('button[type=submit]').click(); return true; })()" % (find, json.dumps(values)))


def run(binary, artefacts):
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarvik-browser-")
    server = browser = None
    try:
        data = os.path.join(work, "data")
        server = Tarvik(binary, data)
        base = "http://127.0.0.1:%d" % server.port
        with open(os.path.join(data, "Create your account.url"), encoding="ascii") as f:
            code = re.search(r"#(su_[0-9a-f]{48})", f.read()).group(1)
        browser = Browser(os.path.join(work, "profile"))
        shot = lambda name: browser.screenshot(os.path.join(artefacts, name + ".png"))

        # A page of the console without a session goes to the setup page while there is no account.
        browser.goto(base + "/sql")
        browser.wait_for("location.pathname === '/setup'", "the redirect to setup")
        browser.settle()
        # A link whose code was mangled on its way ("%" with no hex after it) still draws the
        # form, without a script error; the server then refuses the code in words.
        browser.goto(base + "/setup#%E0%A4%A")
        browser.wait_for("!!document.querySelector('[name=email]')", "the setup form of a mangled link")
        if browser.problems:
            raise Failure("the setup page of a mangled link: " + "; ".join(browser.problems))
        browser.goto(base + "/setup#" + code)
        browser.wait_for("!!document.querySelector('[name=email]')", "the setup form")
        browser.settle()
        shot("setup")
        fill(browser, {"name": "Olive Operator", "email": EMAIL, "password": PASSWORD})
        browser.eval("document.querySelector('#terms').click(), true")
        browser.eval("document.querySelector('form button[type=submit]').click(), true")
        browser.wait_for("location.pathname === '/' && !!document.querySelector('.sidebar')", "the home page")
        browser.settle()
        shot("home")

        # Sign out, then sign in on the login page.
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Sign out').click(), true")
        browser.wait_for("location.pathname === '/login' && !!document.querySelector('[name=password]')",
                         "the login page")
        browser.settle()
        shot("login")
        # A sign-in link whose next page is on another site ("/\host" reads as "//host") ends on
        # this console's home.
        browser.goto(base + "/login?next=%2F%5Cexample.invalid%2Fphish")
        browser.wait_for("!!document.querySelector('[name=password]')", "the login page with another site as next")
        browser.settle()
        fill(browser, {"email": "  OPS@example.com", "password": PASSWORD})
        browser.eval("document.querySelector('form button[type=submit]').click(), true")
        browser.wait_for("location.origin === %s && location.pathname === '/' && !!document.querySelector('.sidebar')"
                         % js(base), "home after sign-in")

        # The home page's first render, from navigation to its figures on screen.
        browser.goto(base + "/")
        browser.wait_for("!!document.querySelector('.stats .stat')", "the home page's figures")
        first_render = browser.eval(
            "(() => { const marks = performance.getEntriesByType('navigation')[0];"
            " return performance.now() - marks.startTime; })()")
        print("home page first render: %.0f ms (upper bound: measured after the figures appeared)" % first_render)

        # A database, a table and a query on the SQL page.
        browser.goto(base + "/db")
        browser.wait_for("!!document.querySelector('[name=name]')", "the database form")
        browser.settle()
        # A database dropped from its row, once confirmed, leaves the list.
        fill(browser, {"name": "scratch"})
        browser.eval("document.querySelector('form button[type=submit]').click(), true")
        row = ("[...document.querySelectorAll('tbody tr')].find(r => r.querySelector('td') && "
               "r.querySelector('td').textContent === 'scratch')")
        browser.wait_for("!!" + row, "the scratch database in the list")
        browser.eval("window.confirm = () => true, true")
        browser.eval("[...(%s).querySelectorAll('button')].find(b => b.textContent === 'Drop').click(), true" % row)
        browser.wait_for("!(%s) && document.querySelectorAll('tbody tr').length === 1" % row,
                         "the scratch database dropped, the system database left")
        # The pages no longer open on the dropped database that was the current one.
        browser.goto(base + "/tables")
        browser.settle()
        picked = browser.eval("document.querySelector('select[name=db]').value")
        if picked == "scratch" or browser.eval("document.body.innerText.includes('does not exist')"):
            raise Failure("after its drop the tables page opened on " + str(picked))
        browser.goto(base + "/db")
        browser.wait_for("!!document.querySelector('[name=name]')", "the database form")
        browser.settle()
        # A database made but not spread as asked says so beside its key.
        browser.answer_with("/api/tarvik/v1/databases", 201, {
            "database": {"name": "spreadless"}, "key": {"key": "tk_" + "0" * 48},
            "warnings": ["XX000 the cluster has too few members online: spreadless stays on this server"]}, times=1)
        fill(browser, {"name": "spreadless"})
        browser.eval("document.querySelector('form button[type=submit]').click(), true")
        browser.wait_for("document.body.innerText.includes('Created.') && [...document.querySelectorAll('.notice.pending')]"
                         ".some(n => n.textContent.includes('spreadless stays on this server'))", "the spread's warning")
        fill(browser, {"name": "shop"})
        browser.eval("document.querySelector('form button[type=submit]').click(), true")
        browser.wait_for("document.body.innerText.includes('Created.') && !document.querySelector('.notice.pending')",
                         "the new database")
        # Its S3 secret is shown with its key, the one time the server gives it out.
        secrets = browser.eval("[...document.querySelectorAll('.notice.ok code.secret')].map(c => c.textContent)")
        if len(secrets) != 2 or not secrets[0].startswith("tk_") or not re.fullmatch(r"[0-9a-f]{64}", secrets[1]):
            raise Failure("the new database's secrets shown: " + json.dumps(secrets))
        browser.settle()
        shot("db-created")
        # Connect lists one URL per protocol, the secret left out.
        browser.eval("[...[...document.querySelectorAll('tbody tr')].find(r => r.textContent.startsWith('shop'))"
                     ".querySelectorAll('button')].find(b => b.textContent === 'Connect').click(), true")
        browser.wait_for("(() => { const cells = [...document.querySelectorAll('td')].map(td => td.textContent);"
                         " return cells.includes('tarvik') && cells.some(c => c.startsWith('tarvik+http://shop:<secret>@')) &&"
                         " !cells.includes('postgres'); })()",
                         "the database's connection URLs")
        browser.goto(base + "/sql?db=shop")
        browser.wait_for("!!document.querySelector('textarea')", "the SQL editor")
        browser.settle()
        browser.eval("document.querySelector('textarea').value = %s, true" % js(
            "create table fruit (id int primary key, name text);"
            " insert into fruit values (1, 'apple'), (2, 'pear');"
            " select id, name from fruit order by id"))
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Run').click(), true")
        browser.wait_for("document.querySelectorAll('.results tbody tr').length === 2", "the query's rows")
        cells = browser.eval("[...document.querySelectorAll('.results tbody td')].map(td => td.textContent)")
        if cells != ["1", "apple", "2", "pear"]:
            raise Failure("the SQL page showed " + json.dumps(cells))
        shot("sql-result")
        # Integers past 2^53 show their own digits, not the nearest double; a column named like
        # a record's time field still shows the value as the server sent it; a ";" after a
        # backslash-escaped quote of an E'' string does not end the statement.
        browser.eval("document.querySelector('textarea').value = %s, true" % js(
            "select 9007199254740993 as big, '{\"n\": -9007199254740993}'::jsonb as doc,"
            " timestamptz '2027-01-02 03:04:05.123456+00' as at, E'it\\'s; one' as note"))
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Run').click(), true")
        browser.wait_for("document.querySelector('.results thead') && "
                         "document.querySelector('.results thead').textContent.includes('big')", "the big integers")
        cells = browser.eval("[...document.querySelectorAll('.results tbody td')].map(td => td.textContent)")
        if cells != ["9007199254740993", '{"n":-9007199254740993}', "2027-01-02T03:04:05.123456Z", "it's; one"]:
            raise Failure("the SQL page showed " + json.dumps(cells))

        # A statement commented out after the last ";" is no statement of its own, at the end of
        # a script of several as after a single one.
        for sql in ["select 1 as one;\n-- select 2;\n", "create table if not exists t1 (id int); select 7 as seven;\n/* select 8; */"]:
            browser.eval("document.querySelector('textarea').value = %s, true" % js(sql))
            browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Run').click(), true")
            browser.wait_for("!document.querySelector('button.primary').disabled && (!!document.querySelector('.results .notice.error')"
                             " || [...document.querySelectorAll('.results thead th')].some(th => th.textContent.startsWith(%s)))"
                             % js(sql.split(" as ")[1].split(";")[0]), "the script's answer")
            if browser.eval("!!document.querySelector('.results .notice.error')"):
                raise Failure("the SQL page refused %r: %s" % (sql, browser.eval("document.querySelector('.results').innerText")))

        # A float that JSON cannot write comes as null with the server's warning, which the page
        # shows beside the rows; so does a transaction's.
        for sql in ["select 'NaN'::float8 as f", "select 1 as one; select 'Infinity'::float8 as f"]:
            browser.eval("document.querySelector('textarea').value = %s, true" % js(sql))
            browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Run').click(), true")
            browser.wait_for("document.querySelector('.results thead') && "
                             "document.querySelector('.results thead').textContent.startsWith('f')", "the float's row")
            shown = browser.eval("(document.querySelector('.results .notice') || {}).textContent || ''")
            if "JSON cannot write: it is sent as null" not in shown:
                raise Failure("the SQL page hid the warning of %r: %r" % (sql, shown))

        # A key: created with its secret shown once, then revoked.
        browser.goto(base + "/keys?db=shop")
        browser.wait_for("!!document.querySelector('[name=role]') && !document.querySelector('.loading')",
                         "the keys page")
        browser.settle()
        fill(browser, {"name": "checkout-service", "role": "app"})
        browser.eval("document.querySelector('form button[type=submit]').click(), true")
        browser.wait_for("!!document.querySelector('code.secret') && "
                         "document.querySelector('code.secret').textContent.startsWith('tk_')", "the new key's secret")
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent === 'checkout-service')",
                         "the key in the list")
        browser.eval("window.confirm = () => true, true")
        browser.eval("(() => { const row = [...document.querySelectorAll('tr')].find(r => r.textContent.includes("
                     "'checkout-service')); [...row.querySelectorAll('button')].find(b => b.textContent === 'Revoke')"
                     ".click(); return true; })()")
        browser.wait_for("(() => { const row = [...document.querySelectorAll('tr')].find(r => r.textContent.includes("
                         "'checkout-service')); return row && row.textContent.includes('revoked'); })()",
                         "the key revoked")
        shot("keys-revoked")

        # The system database's pages show the server's own keys and audit log.
        browser.goto(base + "/keys?db=system")
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent === 'initial admin')",
                         "the server admin key on the keys page")
        browser.goto(base + "/audit?db=system")
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent === 'console.login')",
                         "the console's sign-in in the server's audit log")

        # The engine pages' forms: a search index and a query, a cache command, a stream's records.
        browser.goto(base + "/search?db=shop")
        browser.wait_for("!document.querySelector('.loading')", "the search page")
        submit_card(browser, "New index", {"table": "fruit", "columns": "name"})
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent.includes('fruit'))",
                         "the new search index")
        submit_card(browser, "Search", {"table": "fruit", "q": "apple"})
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent.includes('<mark>apple</mark>'))",
                         "the search hit")
        browser.goto(base + "/cache?db=shop")
        browser.wait_for("!document.querySelector('.loading')", "the cache page")
        submit_card(browser, "Run a command", {"command": "SET greeting \"hello there\""})
        browser.wait_for("document.querySelector('pre.code') && document.querySelector('pre.code').textContent.includes('OK')",
                         "the command's answer")
        submit_card(browser, "Look up a key", {"key": "greeting"})
        browser.wait_for("document.querySelector('pre.code') && "
                         "document.querySelector('pre.code').textContent.includes('hello there')", "the key's value")
        # A stored value shows as its own bytes: text that reads as JSON is not parsed ("1e2" is
        # not 100, quotes stay), and bytes that are not UTF-8 show as \xNN.
        browser.eval("(async () => { const put = (k, body) => fetch('/api/tarvik/v1/db/shop/cache/' + k, {method: 'PUT',"
                     " headers: {'x-tarvik-console': '1'}, body}); await put('num', '1e2'); await put('quoted', '\"x\"');"
                     " await put('raw', new Uint8Array([0, 255, 65, 92])); return true; })()")
        answer = ("[...document.querySelectorAll('section.card')].find(s => s.querySelector('h2').textContent === 'Answer')"
                  ".querySelector('pre.code')")
        for key, want in [("num", "1e2"), ("quoted", '"x"'), ("raw", "\\x00\\xffA\\x5c")]:
            submit_card(browser, "Look up a key", {"key": key})
            browser.wait_for("(%s || {}).textContent === %s" % (answer, js(want)), "the value of " + key + " as stored")
        # An error reply takes the earlier answer's place, in the server's words.
        submit_card(browser, "Run a command", {"command": "NOSUCH greeting"})
        browser.wait_for("(() => { const a = [...document.querySelectorAll('section.card')].find(s => s.querySelector('h2')"
                         ".textContent === 'Answer'); return !a.querySelector('pre.code') && "
                         "a.querySelector('.notice.error').textContent.includes(\"ERR unknown command 'nosuch'\"); })()",
                         "the command's error reply")
        # A command that needs a connection of its own is refused as such, not as a missing engine.
        submit_card(browser, "Run a command", {"command": "MULTI"})
        browser.wait_for("[...document.querySelectorAll('.notice')].some(n => n.textContent === "
                         "\"0A000: 'multi' needs a Redis connection (it is connection state)\")", "the refusal of MULTI")
        browser.goto(base + "/streams?db=shop")
        browser.wait_for("!document.querySelector('.loading')", "the streams page")
        submit_card(browser, "New stream", {"name": "orders"})
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent === 'orders')", "the new stream")
        # The list's own link opens the stream.
        open_link = ("[...document.querySelectorAll('tbody tr')].filter(r => r.textContent.includes('orders'))"
                     ".map(r => [...r.querySelectorAll('a')].find(a => a.textContent === 'Open')).find(a => a)")
        browser.wait_for("!!" + open_link, "the stream's Open link")
        browser.eval(open_link + ".click(), true")
        browser.wait_for("location.pathname === '/stream' && new URLSearchParams(location.search).get('name') === 'orders'",
                         "the stream page from its link")
        browser.wait_for("!document.querySelector('.loading')", "the stream page")
        submit_card(browser, "Publish", {"key": "o1", "value": "first order"})
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent === 'first order')",
                         "the published record in the stream's records")
        shot("stream-records")
        # A stream of three partitions shows the records of every partition, the newest ones
        # when there are more than the page holds.
        browser.goto(base + "/streams?db=shop")
        browser.wait_for("!document.querySelector('.loading')", "the streams page")
        submit_card(browser, "New stream", {"name": "clicks", "partitions": "3"})
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent === 'clicks')", "the new stream")
        # Ten clicks, then fifty a moment later: the page holds fifty, the later ones.
        browser.eval("(async () => { for (const [first, n] of [[0, 10], [10, 50]]) {"
                     " await fetch('/api/tarvik/v1/db/shop/streams/clicks', {method: 'POST', headers: {'x-tarvik-console': '1',"
                     " 'content-type': 'application/json'}, body: JSON.stringify({records: Array.from({length: n},"
                     " (_, i) => ({key: 'k' + ((first + i) % 5), value: 'click ' + (first + i)}))})});"
                     " await new Promise(r => setTimeout(r, 20)); } return true; })()")
        browser.goto(base + "/stream?db=shop&name=clicks")
        browser.wait_for("!document.querySelector('.loading') && document.querySelectorAll('tbody tr').length > 3",
                         "the stream page of clicks")
        values = browser.eval("[...document.querySelectorAll('td')].map(td => td.textContent).filter(t => t.startsWith('click '))")
        if sorted(values) != sorted("click %d" % i for i in range(10, 60)):
            raise Failure("the stream page of three partitions showed " + json.dumps(values))

        # A bucket of more objects than one answer lists says so, and shows the rest on request.
        browser.goto(base + "/objects?db=shop")
        browser.wait_for("!document.querySelector('.loading')", "the objects page")
        submit_card(browser, "New bucket", {"name": "photos"})
        browser.wait_for("[...document.querySelectorAll('td')].some(td => td.textContent === 'photos')", "the new bucket")
        browser.eval("(async () => { for (let i = 0; i <= 100; i++) await fetch('/api/tarvik/v1/db/shop/objects/photos/p' +"
                     " String(i).padStart(3, '0'), {method: 'PUT', headers: {'x-tarvik-console': '1', 'content-type': 'text/plain'},"
                     " body: 'photo ' + i}); return true; })()")
        browser.goto(base + "/bucket?db=shop&name=photos")
        keys = "[...document.querySelectorAll('td')].filter(td => /^p\\d{3}$/.test(td.textContent)).length"
        browser.wait_for("!document.querySelector('.loading') && %s === 100 && document.body.innerText.includes('more follow')"
                         % keys, "the first hundred objects and the note that more follow")
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Show more').click(), true")
        browser.wait_for("%s === 101 && !document.body.innerText.includes('more follow')" % keys, "every object of the bucket")

        # Every page draws without a script error.
        for name in PAGES:
            path = "/" + name + ("?db=shop&name=fruit" if name in ("table", "stream", "bucket") else "")
            browser.goto(base + path)
            browser.settle()
            if name != "nowhere" and not browser.eval("!!document.querySelector('.sidebar') || "
                                                      "!!document.querySelector('.auth')"):
                raise Failure("the page " + path + " did not draw")
            shot(name or "index")
        browser.goto(base + "/table?db=shop&name=fruit")
        browser.wait_for("document.querySelectorAll('tbody tr').length === 2", "the table page's rows")
        # The engines page draws each engine's status, figures and items, never raw JSON, and
        # its times in the browser's own time.
        browser.goto(base + "/engines")
        browser.wait_for("document.querySelectorAll('section.card .badge').length >= 5 && "
                         "document.querySelectorAll('.stat').length >= 5 && "
                         "!!document.querySelector('time[datetime]') && "
                         "![...document.querySelectorAll('td, .stat-value')].some(e => /^[\\[{]/.test(e.textContent))",
                         "the engines page's designed view")
        shot("engines-view")
        # The first invitation starts a cluster; the page then lists this server as its leader,
        # with its health, and the invitation's join command.
        browser.goto(base + "/cluster")
        browser.wait_for("document.body.innerText.includes('in no cluster yet')", "the cluster page")
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Create invitation')"
                     ".click(), true")
        browser.wait_for("document.body.innerText.includes(\"sudo tarvik join 'tarvik-join:\")",
                         "the invitation's join command", 40)
        browser.wait_for("[...document.querySelectorAll('tbody tr')].some(r => r.textContent.includes('leader') && "
                         "r.textContent.includes('online') && r.textContent.includes('%'))",
                         "this server as the cluster's leader", 20)
        shot("cluster-invited")
        # A SQLite file moves into the database from the migrations page: inspected, copied
        # without following, then cut over without a fence.
        source = os.path.join(work, "pantry.db")
        with sqlite3.connect(source) as conn:
            conn.execute("CREATE TABLE pantry (id INTEGER PRIMARY KEY, item TEXT)")
            conn.execute("INSERT INTO pantry VALUES (1, 'rice'), (2, 'beans')")
        browser.goto(base + "/migrations?db=shop")
        browser.wait_for("!!document.querySelector('[name=source]')", "the migrations page")
        browser.eval("(() => { const s = document.querySelector('[name=source]'); s.value = %s; "
                     "document.querySelector('[name=follow]').checked = false; return true; })()"
                     % json.dumps("sqlite://" + source))
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Inspect').click(), true")
        browser.wait_for("document.body.innerText.includes('pantry') && document.body.innerText.includes('Source: ')",
                         "the inspection report")
        shot("migrations-inspected")
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Start migration')"
                     ".click(), true")
        browser.wait_for("location.pathname === '/migration'", "the migration page after the start")
        browser.wait_for("document.body.innerText.includes('copied') && "
                         "document.body.innerText.includes('Every row matches')", "the copied job", 60)
        browser.eval("document.querySelector('#fence').checked = false, true")
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Cut over').click(), true")
        browser.wait_for("document.body.innerText.includes('cutOver')", "the job cut over", 60)
        shot("migration-cut-over")
        # The load-test page starts a generic run, stops it, and follows the run's log.
        browser.goto(base + "/loadtest")
        browser.wait_for("[...document.querySelectorAll('.stat')].some(s => s.textContent.includes('stopped'))",
                         "the load test's state")
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Start').click(), true")
        browser.wait_for("[...document.querySelectorAll('.stat')].some(s => s.textContent === 'simpleWorkload')",
                         "the started run")
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Stop now').click(), true")
        browser.wait_for("document.body.innerText.includes('Last run ended: ') && "
                         "document.body.innerText.includes('load test stopped: ')", "the run's end and its log", 60)
        shot("loadtest-run")
        # The tables page draws the schema: the columns with their types and the primary key.
        browser.goto(base + "/tables?db=shop")
        browser.wait_for("[...document.querySelectorAll('section.card h2')].some(h => h.textContent === 'fruit')",
                         "the fruit table's card")
        rows = browser.eval("[...document.querySelectorAll('section.card table tbody tr')]"
                            ".map(r => [...r.querySelectorAll('td')].map(td => td.textContent).slice(0, 4).join('|'))")
        if "id|INT|primary|yes" not in rows or "name|text||" not in rows:
            raise Failure("the tables page showed " + json.dumps(rows))
        shot("tables-schema")

        # A verification that finds damage answers 200 with "ok" false: the backups page says
        # so and lists the findings, first for the real, sound database.
        browser.goto(base + "/safety?db=shop")
        browser.settle()
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Verify').click(), true")
        browser.wait_for("!!document.querySelector('.notice.ok') && "
                         "document.querySelector('.notice.ok').textContent.includes('\"ok\":true')", "the sound verification")
        browser.answer_with("/api/tarvik/v1/db/shop/verify", 200, {"ok": False, "report": {
            "indexEntries": 2, "rows": 2, "tables": 1,
            "issues": [{"table": "fruit", "kind": "index", "detail": "row 2 is missing from index fruit_pkey"}]}})
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Verify').click(), true")
        browser.wait_for("!document.querySelector('.notice.ok') && !!document.querySelector('.notice.error') && "
                         "document.querySelector('.notice.error').textContent.includes('1 problem') && "
                         "[...document.querySelectorAll('td')].some(td => td.textContent.includes('missing from index'))",
                         "the damaged verification shown as a failure")
        shot("verify-damaged")

        # The live pages go on once the server answers again after a failed poll.
        down = {"error": {"code": "XX000", "message": "the server is restarting"}}
        for path, call, shown in [("/flow?db=shop", "/api/tarvik/v1/db/shop/flow", "!!document.querySelector('table.grid')"),
                                  ("/performance", "/api/tarvik/v1/stats", "!!document.querySelector('.stats .stat')")]:
            browser.answer_with(call, 503, down, times=1)
            browser.goto(base + path)
            browser.wait_for("document.body.innerText.includes('the server is restarting')", "the failed poll on " + path)
            browser.wait_for("!document.body.innerText.includes('the server is restarting') && " + shown,
                             "the page " + path + " after the server answers again")

        # Signed out, the pages are refused and send the browser to the login page.
        browser.goto(base + "/")
        browser.settle()
        browser.eval("[...document.querySelectorAll('button')].find(b => b.textContent === 'Sign out').click(), true")
        browser.wait_for("location.pathname === '/login'", "the login page after sign-out")
        browser.goto(base + "/sql")
        browser.wait_for("location.pathname === '/login' && !!document.querySelector('[name=password]')",
                         "the refusal of a signed-out page")
        browser.settle()
        status = browser.eval("fetch('/api/tarvik/v1/console/me', {headers: {'x-tarvik-console': '1'}})"
                              ".then(r => r.status)")
        if status != 401:
            raise Failure("a signed-out call answered %s" % status)
        shot("signed-out")
        browser.pump(0.5)
        if browser.problems:
            raise Failure("the pages logged problems:\n  " + "\n  ".join(browser.problems))
        print("ok: %d pages, screenshots in %s" % (len(PAGES) + 6, artefacts))
        return 0
    finally:
        if browser:
            browser.close()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    try:
        sys.exit(run(sys.argv[1], sys.argv[2]))
    except Failure as e:
        print("FAILED: " + str(e))
        sys.exit(1)
