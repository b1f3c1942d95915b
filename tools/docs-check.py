"""Checks the built documentation site, offline.

    docs-check.py SITE             every internal link and anchor of every page resolves
    docs-check.py --browser SITE   also: every page loads in headless Chromium with no
                                   console error, and the site's search finds `Unpacker`

The browser is Debian's chromium, installed with apt-get when missing. It is driven over
the DevTools protocol on a pipe (--remote-debugging-pipe), so nothing beyond the standard
library is needed; the pages are served from 127.0.0.1.
"""

import fcntl
import functools
import html.parser
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SEARCH_TERM = "Unpacker"


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs, self.ids = [], set()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        for key in ("href", "src"):
            if attrs.get(key) and not (tag == "link" and attrs.get("rel") == "search"):
                self.hrefs.append(attrs[key])


def parse(path):
    links = Links()
    links.feed(path.read_text(encoding="utf-8"))
    return links


def check_links(site):
    pages = sorted(site.rglob("*.html"))
    parsed = {p: parse(p) for p in pages}
    problems = []
    for page, links in parsed.items():
        for href in links.hrefs:
            url = urllib.parse.urlsplit(href)
            if url.scheme or url.netloc:
                if url.scheme not in ("http", "https", "mailto"):
                    problems.append(f"{page.relative_to(site)}: odd link {href}")
                continue
            target = (page.parent / urllib.parse.unquote(url.path)).resolve() if url.path else page
            if not target.exists():
                problems.append(f"{page.relative_to(site)}: {href} does not exist")
            elif url.fragment and target.suffix == ".html":
                ids = parsed[target].ids if target in parsed else parse(target).ids
                if url.fragment not in ids:
                    problems.append(
                        f"{page.relative_to(site)}: {href} has no anchor #{url.fragment}"
                    )
    return pages, problems


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        if path := shutil.which(name):
            return path
    print("docs-check: installing Debian's chromium (headless browser, about 110 MB)", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    quiet = {"stdout": subprocess.DEVNULL, "env": env}
    subprocess.run(["apt-get", "update", "-qq"], check=True, **quiet)
    subprocess.run(
        ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "chromium"],
        check=True,
        **quiet,
    )
    return shutil.which("chromium")


class Browser:
    """A headless Chromium driven over the DevTools protocol on fds 3 and 4."""

    def __init__(self, exe):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The child's ends, moved above 10 first so that placing them at 3 and 4 cannot
        # overwrite one with the other; descriptors 3 and 4 are the protocol's.
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (to_browser_r, from_browser_w)]
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.profile = tempfile.mkdtemp(prefix="docs-check-")
        self.proc = subprocess.Popen(
            [
                exe,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--remote-debugging-pipe",
                "--no-first-run",
                "--disable-extensions",
                f"--user-data-dir={self.profile}",
                "about:blank",
            ],
            close_fds=False,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=lambda: (os.dup2(ends[0], 3), os.dup2(ends[1], 4)),
        )
        for fd in ends:
            os.close(fd)
        self.next_id, self.pending, self.events = 0, b"", []

    def send(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.wait(lambda m: m.get("id") == self.next_id, 30)

    def read(self):
        while b"\0" not in self.pending:
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.pending += chunk
        raw, self.pending = self.pending.split(b"\0", 1)
        return json.loads(raw)

    def wait(self, matches, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.read()
            if matches(message):
                if "error" in message:
                    raise RuntimeError(f"DevTools: {message['error']}")
                return message.get("result", message.get("params"))
            if "method" in message:
                self.events.append(message)
        raise TimeoutError("the browser did not answer in time")

    def close(self):
        try:
            self.send("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


def console_errors(events, session):
    found = []
    for e in events:
        if e.get("sessionId") != session:
            continue
        p = e["params"]
        if e["method"] == "Runtime.exceptionThrown":
            found.append(
                p["exceptionDetails"].get("exception", {}).get("description")
                or p["exceptionDetails"]["text"]
            )
        elif e["method"] == "Runtime.consoleAPICalled" and p["type"] in ("error", "assert"):
            found.append(" ".join(str(a.get("value", a.get("description"))) for a in p["args"]))
        elif e["method"] == "Log.entryAdded" and p["entry"]["level"] == "error":
            found.append(f"{p['entry']['text']} {p['entry'].get('url', '')}".strip())
    return found


def load(browser, url):
    """Opens url in a new tab; returns (session, errors so far)."""
    target = browser.send("Target.createTarget", url="about:blank")["targetId"]
    session = browser.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    for domain in ("Page", "Runtime", "Log"):
        browser.send(f"{domain}.enable", session)
    browser.events.clear()
    browser.send("Page.navigate", session, url=url)
    browser.wait(
        lambda m: m.get("method") == "Page.loadEventFired" and m.get("sessionId") == session, 30
    )
    return target, session


def evaluate(browser, session, expression):
    result = browser.send("Runtime.evaluate", session, expression=expression, returnByValue=True)
    return result["result"].get("value")


def check_browser(site, pages):
    exe = find_chromium()
    handler = functools.partial(Quiet, directory=str(site))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"
    browser = Browser(exe)
    problems = []
    try:
        for page in pages:
            rel = page.relative_to(site).as_posix()
            target, session = load(browser, base + rel)
            time.sleep(0.2)  # late scripts (the search index) report their errors too
            evaluate(browser, session, "1")
            problems += [f"{rel}: console: {e}" for e in console_errors(browser.events, session)]
            browser.send("Target.closeTarget", targetId=target)
        target, session = load(browser, base + f"search.html?q={SEARCH_TERM}")
        found = []
        for _ in range(100):
            found = evaluate(
                browser,
                session,
                """Array.from(document.querySelectorAll(
                '#search-results li a')).map(a => a.textContent + ' ' + a.getAttribute('href'))""",
            )
            if found:
                break
            time.sleep(0.1)
        problems += [f"search: console: {e}" for e in console_errors(browser.events, session)]
        if not any(SEARCH_TERM in hit and "api.html" in hit for hit in found or []):
            problems.append(f"search for {SEARCH_TERM} found no API entry: {found}")
        else:
            print(
                f"docs-check: the search for {SEARCH_TERM} found {len(found)} results, first "
                f"{found[0]!r}"
            )
    finally:
        browser.close()
        server.shutdown()
    return problems


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    browser = "--browser" in args
    args = [a for a in args if a != "--browser"]
    site = pathlib.Path(args[0] if args else "docs/_build/html").resolve()
    start = time.monotonic()
    pages, problems = check_links(site)
    if not pages:
        problems.append(f"no pages in {site}")
    if browser and not problems:
        problems += check_browser(site, pages)
    for p in problems:
        print("docs-check:", p)
    what = "links and the browser" if browser else "links"
    print(
        f"docs-check: {len(pages)} pages, {what}: {'FAILED' if problems else 'ok'} "
        f"({time.monotonic() - start:.1f} s)"
    )
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
