#!/usr/bin/env python3
"""The demo site clicked through in headless Chromium, served by a real
Apache httpd on a free port: the form submitted with a bad and a good
address, a file uploaded and downloaded back, a chat line posted from one
browser context and seen in a second, a GIF button whose pixels in the
screenshot are those of the picture the program drew, and the calendar paged
by months. Screenshots stay in the artefact directory.

    browser_demo.py VESTRA TOP ARTEFACT_DIR

Exit status 77 (a skip) only when no Chromium is installed and none can be.
"""
import calendar
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser, Tab, find_chromium  # noqa: E402

from PIL import Image  # noqa: E402
from net import free_port, wait_for_port  # noqa: E402

SKIP = 77


def browser_or_skip(top):
    found = find_chromium()
    if not found:
        # The suite installs what it needs; only where that cannot happen is this a skip.
        subprocess.run([os.path.join(top, "scripts/install-deps.sh")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = find_chromium()
    if not found:
        print("SKIP: no Chromium on PATH (Debian's chromium; scripts/install-deps.sh installs it,"
              " VESTRA_CHROMIUM names another): the browser tests did not run")
        sys.exit(SKIP)
    return found


class Run:
    def __init__(self, artefacts):
        self.failures = []
        self.artefacts = artefacts
        self.shots = 0

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def shot(self, tab, name):
        self.shots += 1
        tab.screenshot(os.path.join(self.artefacts, "%02d-%s.png" % (self.shots, name)))


def form_upload_download(run, browser, base, work):
    tab = Tab(browser)
    tab.goto(base + "/form.html")
    tab.fill("#name", "Ann")
    tab.fill("#email", "not an address")
    tab.click_and_load("input[type=submit]")
    run.shot(tab, "form-invalid")
    run.check("does not look right" in (tab.text("ul.error") or ""),
              "form: a bad address is not refused: %r" % tab.text("main"))
    run.check(tab.text("p.greeting") is None, "form: greets despite the error")

    data = b"vestra upload check\n" + bytes(range(256)) * 4
    upload = os.path.join(work, "report-2024.bin")
    with open(upload, "wb") as f:
        f.write(data)
    tab.fill("#name", "Ann Lee")
    tab.fill("#email", "ann@example.org")
    tab.set_files("#file", [upload])
    tab.click_and_load("input[type=submit]")
    run.shot(tab, "form-uploaded")
    run.check(tab.text("p.greeting") == "Hello, Ann Lee!",
              "form: greeting %r" % tab.text("p.greeting"))
    run.check("Kept your file report-2024.bin (%d bytes)" % len(data) in (tab.text("p.ok") or ""),
              "form: upload not kept: %r" % tab.text("main"))

    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    browser.call("Browser.setDownloadBehavior", {"behavior": "allowAndName", "downloadPath": downloads,
                                                 "browserContextId": tab.context,
                                                 "eventsEnabled": True})
    box = tab.rect("#download")
    for kind in ("mousePressed", "mouseReleased"):
        tab.call("Input.dispatchMouseEvent", {"type": kind, "x": box["x"] + 5, "y": box["y"] + 5,
                                              "button": "left", "clickCount": 1})
    begin = browser.wait_event("Browser.downloadWillBegin")
    done = browser.wait_event("Browser.downloadProgress",
                              match=lambda p: p.get("state") in ("completed", "canceled"))
    run.check(done.get("state") == "completed", "download: %r" % done)
    run.check(begin.get("suggestedFilename") == "report-2024.bin",
              "download: named %r" % begin.get("suggestedFilename"))
    path = os.path.join(downloads, begin.get("guid", ""))
    got = open(path, "rb").read() if os.path.isfile(path) else None
    run.check(got == data, "download: %s bytes back of %d, equal %s" % (
        None if got is None else len(got), len(data), got == data))


def chat_two_browsers(run, browser, base):
    ann, bob = Tab(browser), Tab(browser)
    for tab, name in ((ann, "Ann"), (bob, "Bob")):
        tab.goto(base + "/chat.html")
        tab.fill("#login", name)
        tab.click_and_load("input[type=submit]")
        run.check(tab.text("label[for=message]") == name + " says",
                  "chat: %s did not enter: %r" % (name, tab.text("main")))
    line = "tea at five? %d" % os.getpid()
    ann.fill("#message", line)
    ann.click_and_load("#say input[type=submit]")
    run.check(line in (ann.text("#lines") or ""), "chat: Ann does not see her line")
    bob.click_and_load("#refresh")
    run.shot(bob, "chat-second-browser")
    lines = bob.text("#lines") or ""
    run.check("Ann: " + line in lines, "chat: Bob does not see Ann's line: %r" % lines)
    users = bob.text("#users") or ""
    run.check("Ann" in users and "Bob" in users, "chat: users %r" % users)
    # The second context kept its own name: its cookie is not Ann's.
    run.check(bob.js("document.cookie").find("login=Bob") >= 0,
              "chat: Bob's cookies %r" % bob.js("document.cookie"))


def gif_button(run, browser, base, work):
    tab = Tab(browser)
    tab.goto(base + "/buttons.html?label=Pixels&colour=red")
    ready = tab.js("Promise.all(Array.from(document.images).map(i => i.decode()))"
                   ".then(() => Array.from(document.images).map(i => [i.naturalWidth, i.naturalHeight]))")
    run.check(ready and all(size == [120, 28] for size in ready), "buttons: images %r" % ready)
    run.shot(tab, "buttons")
    selector = "img[alt=Pixels]"
    box = tab.rect(selector)
    shot = Image.open(io.BytesIO(tab.screenshot(os.path.join(work, "button.png"), box))).convert("RGB")
    src = tab.js("document.querySelector(%r).src" % selector)
    with urllib.request.urlopen(src, timeout=10) as r:
        drawn = Image.open(io.BytesIO(r.read())).convert("RGB")
    shot.save(os.path.join(run.artefacts, "button-in-browser.png"))
    run.check(shot.size == drawn.size == (120, 28), "button: sizes %r %r" % (shot.size, drawn.size))
    if shot.size == drawn.size:
        differ = [(x, y) for y in range(drawn.size[1]) for x in range(drawn.size[0])
                  if max(abs(a - b) for a, b in zip(shot.getpixel((x, y)), drawn.getpixel((x, y)))) > 3]
        run.check(not differ, "button: %d pixels differ from the GIF, first %r" % (
            len(differ), differ[:5]))
    # The face was recoloured red and the label drawn in white on it.
    face = drawn.getpixel((6, 20))
    run.check(face == (0xB0, 0x30, 0x30), "button: face %r" % (face,))
    white = sum(1 for y in range(4, 24) for x in range(2, 118) if shot.getpixel((x, y)) == (255, 255, 255))
    run.check(white > 40, "button: %d white label pixels" % white)


def calendar_pages(run, browser, base):
    tab = Tab(browser)
    tab.goto(base + "/calendar.html?y=2024&m=1")
    run.check(tab.text("#month") == "January 2024", "calendar: %r" % tab.text("#month"))
    steps = [("#prev", 2023, 12), ("#next", 2024, 1), ("#next", 2024, 2), ("#next", 2024, 3)]
    for selector, year, month in steps:
        tab.click_and_load(selector)
        want = "%s %d" % (calendar.month_name[month], year)
        run.check(tab.text("#month") == want, "calendar: %s gives %r, expected %r" % (
            selector, tab.text("#month"), want))
        cells = tab.js("Array.from(document.querySelectorAll('table.calendar tr'))"
                       ".slice(1).map(r => Array.from(r.cells).map(c => c.innerText))")
        # Python's calendar, weeks from Monday, is the model.
        model = [["%02d" % d if d else "" for d in week]
                 for week in calendar.Calendar(0).monthdayscalendar(year, month)]
        run.check(cells == model, "calendar: %d-%02d grid %r, expected %r" % (year, month, cells, model))
    run.shot(tab, "calendar")


def main():
    binary, top, artefacts = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    chromium = browser_or_skip(top)
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    work = tempfile.mkdtemp(prefix="vestra-browser-")
    os.chmod(work, 0o755)
    run_dir = os.path.join(work, "server")
    port = free_port()
    subprocess.run([os.path.join(top, "scripts/serve.sh"), binary, str(port), run_dir],
                   check=True, stdout=subprocess.DEVNULL)
    base = "http://127.0.0.1:%d" % port
    run = Run(artefacts)
    browser = None
    started = time.monotonic()
    try:
        wait_for_port(port)
        browser = Browser(chromium, os.path.join(work, "profile"), os.path.join(artefacts, "chromium.log"))
        version = browser.call("Browser.getVersion", timeout=30)["product"]
        for name, step in [("form", lambda: form_upload_download(run, browser, base, work)),
                           ("chat", lambda: chat_two_browsers(run, browser, base)),
                           ("gif", lambda: gif_button(run, browser, base, work)),
                           ("calendar", lambda: calendar_pages(run, browser, base))]:
            try:
                step()
            except Exception as e:  # a step that breaks is a failure, the others still run
                run.failures.append("%s: %s: %s" % (name, type(e).__name__, e))
    finally:
        if browser:
            browser.close()
        pid_file = os.path.join(run_dir, "httpd.pid")
        if os.path.exists(pid_file):
            subprocess.run(["kill", open(pid_file).read().strip()])
        log = os.path.join(run_dir, "logs/error.log")
        if os.path.exists(log):
            shutil.copy(log, os.path.join(artefacts, "apache-error.log"))
    for f in run.failures:
        print("FAIL " + f)
    print("%s, %.1f s, screenshots in %s" % (version if browser else "no browser",
                                             time.monotonic() - started, artefacts))
    if not run.failures:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (0 if run.failures else 1, 1 if run.failures else 0))
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
