"""A small client of Chromium's DevTools protocol over --remote-debugging-pipe:
the browser reads commands from its descriptor 3 and writes answers and
events to its descriptor 4, each message a JSON text ended by a NUL byte."""
import fcntl
import json
import os
import select
import shutil
import subprocess
import time

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-features=Translate,MediaRouter,OptimizationHints",
         "--no-default-browser-check", "--hide-scrollbars", "--remote-debugging-pipe"]


def find_chromium():
    """The browser: VESTRA_CHROMIUM, else the first of the usual names on PATH."""
    setting = os.environ.get("VESTRA_CHROMIUM")
    if setting:
        return shutil.which(setting) or (setting if os.access(setting, os.X_OK) else None)
    for name in ("chromium", "chromium-browser", "google-chrome", "chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Browser:
    def __init__(self, executable, profile_dir, log_path):
        cmd_r, self._cmd_w = os.pipe()
        self._resp_r, resp_w = os.pipe()
        # Above 4, so that moving them to 3 and 4 cannot close one of them, and
        # below 10, which is all the shell's redirections take.
        cmd_r, resp_w = (self._high(fd) for fd in (cmd_r, resp_w))
        flags = FLAGS + ["--user-data-dir=" + profile_dir]
        # Without root the browser keeps its sandbox; as root it will not start with it.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")
        # The shell puts the two pipe ends on the descriptors the browser reads.
        script = 'exec "$0" "$@" 3<&%d 4>&%d %d<&- %d>&-' % (cmd_r, resp_w, cmd_r, resp_w)
        self._log = open(log_path, "ab")
        self.proc = subprocess.Popen(["sh", "-c", script, executable] + flags + ["about:blank"],
                                     pass_fds=(cmd_r, resp_w), stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=self._log, start_new_session=True)
        os.close(cmd_r)
        os.close(resp_w)
        self._buf = b""
        self._next_id = 0
        self.events = []

    @staticmethod
    def _high(fd):
        high = fcntl.fcntl(fd, fcntl.F_DUPFD, 5)
        os.close(fd)
        if high > 9:
            raise OSError("no free descriptor from 5 to 9 for the browser's pipe")
        return high

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self._cmd_w, self._resp_r):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()

    def _read_message(self, deadline):
        while b"\0" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from the browser")
            ready, _, _ = select.select([self._resp_r], [], [], left)
            if ready:
                chunk = os.read(self._resp_r, 1 << 20)
                if not chunk:
                    raise EOFError("the browser closed its pipe (exit %r)" % self.proc.poll())
                self._buf += chunk
        message, self._buf = self._buf.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=15):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._cmd_w, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_event(self, method, session=None, timeout=15, match=lambda params: True):
        """The first event of that method (since the buffer was last cleared)."""
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == method and (session is None or event.get("sessionId") == session) \
                        and match(event.get("params", {})):
                    return self.events.pop(i).get("params", {})
            self.events.append(self._read_message(deadline))


class Tab:
    """A page in a browser context of its own: its own cookies, like a second browser."""

    def __init__(self, browser, width=1000, height=900):
        self.browser = browser
        self.context = browser.call("Target.createBrowserContext")["browserContextId"]
        target = browser.call("Target.createTarget",
                              {"url": "about:blank", "browserContextId": self.context})["targetId"]
        self.session = browser.call("Target.attachToTarget",
                                    {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page.enable", "Runtime.enable", "DOM.enable"):
            self.call(domain)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def call(self, method, params=None, timeout=15):
        return self.browser.call(method, params, self.session, timeout)

    def _loaded_after(self, action, timeout=15):
        self.browser.events = [e for e in self.browser.events if e.get("sessionId") != self.session]
        action()
        self.browser.wait_event("Page.loadEventFired", self.session, timeout)

    def goto(self, url):
        self._loaded_after(lambda: self.call("Page.navigate", {"url": url}))

    def js(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def text(self, selector):
        return self.js("(e => e ? e.innerText : null)(document.querySelector(%s))" %
                       json.dumps(selector))

    def fill(self, selector, value):
        self.js("document.querySelector(%s).value = %s" % (json.dumps(selector), json.dumps(value)))

    def click_and_load(self, selector):
        """Clicks like a visitor (a mouse press at the element's centre) and
        waits for the page that follows."""
        box = self.js("(r => [r.x + r.width / 2, r.y + r.height / 2])"
                      "(document.querySelector(%s).getBoundingClientRect())" % json.dumps(selector))

        def click():
            for kind in ("mousePressed", "mouseReleased"):
                self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                       "button": "left", "clickCount": 1})
        self._loaded_after(click)

    def set_files(self, selector, paths):
        root = self.call("DOM.getDocument")["root"]["nodeId"]
        node = self.call("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        self.call("DOM.setFileInputFiles", {"nodeId": node, "files": paths})

    def rect(self, selector):
        return self.js("(r => ({x: r.x, y: r.y, width: r.width, height: r.height}))"
                       "(document.querySelector(%s).getBoundingClientRect())" % json.dumps(selector))

    def screenshot(self, path, clip=None):
        import base64
        params = {"format": "png"}
        if clip:
            params["clip"] = dict(clip, scale=1)
        data = base64.b64decode(self.call("Page.captureScreenshot", params)["data"])
        with open(path, "wb") as f:
            f.write(data)
        return data
