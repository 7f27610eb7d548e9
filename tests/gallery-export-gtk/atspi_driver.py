# Drives gallery-export-gtk's window through the accessibility bus, as a user (or an assistive
# technology) would: controls are found by role and accessible name and pressed through their
# actions; gallery-service runs on loopback (port 0) with its test scripting. Shared by the window
# scenarios (window_scenarios.py), the window benchmark and scripts/demo --window.
#
# A Session owns everything it starts (the accessibility bus launcher, the service, the window)
# and ends it in close() or fail(). It expects an X server (DISPLAY) and a private session bus
# (DBUS_SESSION_BUS_ADDRESS) to be there already: window_test.sh runs it under xvfb-run and
# dbus-run-session. Waits look at observable state (the tree, the service, files) until it holds
# or a timeout passes; nothing sleeps and then asserts.
import base64
import html
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

TIMEOUT = 60.0
POLL = 0.05

_pyatspi = None


def pyatspi():
    """The bindings, imported once the accessibility bus is up."""
    global _pyatspi
    if _pyatspi is None:
        import pyatspi as module
        _pyatspi = module
    return _pyatspi


class Failure(Exception):
    pass


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def text_of(node):
    # (GTK 4.8 answers an end offset of -1 with nothing: the count is asked first.)
    text = node.queryText()
    return text.getText(0, text.characterCount)


def checked(node):
    return node.getState().contains(pyatspi().STATE_CHECKED)


def showing(node):
    return node.getState().contains(pyatspi().STATE_SHOWING)


def sensitive(node):
    return node.getState().contains(pyatspi().STATE_SENSITIVE)


def dialog_of(node):
    """The dialog that holds `node`, if any."""
    while node is not None and node.getRoleName() != "dialog":
        node = node.parent
    return node


def size_of(node):
    width, height = node.queryComponent().getSize()
    return int(width), int(height)


def read_png(path):
    """(width, height, distinct colours, luminance variance) of a PNG, from every 7th pixel."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    width, height = pixbuf.get_width(), pixbuf.get_height()
    channels, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    colours = set()
    lum = []
    for y in range(0, height, 7):
        row = y * stride
        for x in range(0, width, 7):
            at = row + x * channels
            r, g, b = data[at], data[at + 1], data[at + 2]
            colours.add((r, g, b))
            lum.append(0.299 * r + 0.587 * g + 0.114 * b)
    mean = sum(lum) / len(lum) if lum else 0.0
    variance = sum((v - mean) ** 2 for v in lum) / len(lum) if lum else 0.0
    return width, height, len(colours), variance


class Session:
    """One run of the window against its own gallery-service, in WORK."""

    def __init__(self, bin_dir, work, snapshots=True):
        self.bin = bin_dir
        self.work = work
        self.procs = []
        self.window = None
        self.service = None
        self.base = None
        self.locator = None
        self.shots = os.path.join(work, "screenshots")
        env = dict(os.environ)
        home = os.path.join(work, "home")
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_STATE_HOME=os.path.join(home, ".local/state"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), TMPDIR=os.path.join(work, "tmp"),
                   GTK_A11Y="atspi", NO_AT_BRIDGE="0", GSETTINGS_BACKEND="memory")
        if snapshots:
            env["GALLERY_EXPORT_GTK_SNAPSHOTS"] = self.shots
        self.env = env
        for d in ("home", "screenshots", "data", "tmp"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        # The accessibility bus, on this session bus.
        self._start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], None, None)
        # An unlocked Secret Service of this session for remembered passwords (its keyring in HOME).
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="keyring-pw",
                                 env=env, capture_output=True, text=True)
        if keyring.returncode != 0:
            self.fail("gnome-keyring-daemon: " + keyring.stderr)

    # ---- processes ---------------------------------------------------------------------------

    def _start(self, argv, out, err, env=None):
        p = subprocess.Popen(argv, env=env or self.env, stdout=out or subprocess.DEVNULL,
                             stderr=err or subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def path(self, name):
        return os.path.join(self.work, name)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.procs = []

    def fail(self, message):
        print("FAILED: " + message, file=sys.stderr)
        try:  # what the window shows, for the reader of the failure
            app = self.application()
            if app is not None:
                for node in walk(app):
                    if node.getRoleName() in ("dialog", "frame", "label", "push button", "text", "check box",
                                              "radio button", "combo box"):
                        print("  shown: %s %r" % (node.getRoleName(), node.name), file=sys.stderr)
        except Exception:
            pass
        self.close()
        for name in ("app.err", "service.err"):
            path = self.path(name)
            if os.path.exists(path):
                sys.stderr.write("--- %s\n%s\n" % (name, open(path, errors="replace").read()[-4000:]))
        raise Failure(message)

    def check(self, condition, message):
        if not condition:
            self.fail(message)

    def wait_for(self, what, probe, timeout=TIMEOUT):
        """Looks at `probe` until it answers something true; fails naming `what` after the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = probe()
            except Failure:
                raise
            except Exception:  # an object that went away while it was looked at
                value = None
            if value:
                return value
            if self.window is not None and self.window.poll() is not None:
                self.fail("gallery-export-gtk ended (%s) while waiting for %s" % (self.window.returncode, what))
            if time.monotonic() > deadline:
                self.fail("no %s within %d s" % (what, timeout))
            time.sleep(POLL)

    def samples(self, folder="photos"):
        """The sample pictures (four JPEGs stored in four orientations, with captions and ratings)."""
        made = subprocess.run([os.path.join(self.bin, "gallery-export-samples"), self.path(folder)], env=self.env,
                              capture_output=True, text=True)
        if made.returncode != 0:
            self.fail("gallery-export-samples: " + made.stderr)
        photos = [line for line in made.stdout.splitlines() if line.endswith(".jpg")]
        if len(photos) != 4:
            self.fail("expected four sample JPEGs, got %r" % photos)
        return photos

    # ---- the service -------------------------------------------------------------------------

    def add_account(self, email, password):
        added = subprocess.run([os.path.join(self.bin, "gallery-service"), "add-account", email, "--password-stdin",
                                "--data", self.path("data")], input=password + "\n", capture_output=True, text=True)
        if added.returncode != 0:
            self.fail("gallery-service add-account: " + added.stderr)

    def start_service(self, *extra):
        self.service = self._start([os.path.join(self.bin, "gallery-service"), "--listen", "127.0.0.1:0", "--data",
                                    self.path("data"), "--enable-test-scripting", *extra],
                                   open(self.path("service.out"), "w"), open(self.path("service.err"), "w"))

        def line(key):
            m = re.search(r"^%s: (\S+)$" % key, open(self.path("service.out")).read(), re.M)
            return m.group(1) if m else None

        self.locator = self.wait_for("service locator line", lambda: self.service.poll() is None and line("locator"))
        self.base = line("listening")
        return self.locator

    def use_service(self, locator):
        """Talks to a gallery-service started by someone else (no test scripting needed)."""
        self.locator = locator
        self.base = re.match(r"(https?://[^/]+)", locator).group(1)

    def _post(self, path, payload):
        body = b"" if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.base + path, data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read().decode())

    def script(self, entries):
        """Queues scripted replies (gallery-service's /_test/script)."""
        answer = self._post("/_test/script", entries)
        self.check(answer.get("queued") == (len(entries) if isinstance(entries, list) else 1),
                   "the service did not queue %r: %r" % (entries, answer))

    def expire_sessions(self, sessionid=None):
        return self._post("/_test/expire-sessions", {"sessionid": sessionid} if sessionid else None)["expired"]

    def requests(self, last=16):
        """The XMI requests the service has recorded (its `last`, at most 16), oldest first, bodies
        decoded."""
        with urllib.request.urlopen(self.base + "/_test/requests?last=%d" % last, timeout=10) as reply:
            recorded = json.loads(reply.read().decode())
        for r in recorded:
            r["body"] = base64.b64decode(r.pop("body_base64", "") or b"")
        return recorded

    def actions(self):
        return [r["action"] for r in self.requests()]

    def album(self, url):
        """An album page as (captions, favorites' captions, full-size addresses)."""
        page = urllib.request.urlopen(url, timeout=10).read().decode()
        figures = re.findall(r'<figure id="photo-[^"]*"( class="favorite")?>.*?<figcaption>(.*?)</figcaption>', page,
                             re.S)
        captions = sorted(html.unescape(c) for _, c in figures)
        favorites = sorted(html.unescape(c) for f, c in figures if f)
        full = [html.unescape(u) for u in re.findall(r'<a href="([^"]+)">Full size</a>', page)]
        return captions, favorites, full

    def check_upright(self, urls):
        """Every photo at `urls` shows the 640 x 480 scene upright, as a viewer that follows the
        orientation tag shows it."""
        for i, url in enumerate(urls):
            path = self.path("uploaded-%d.jpg" % i)
            with open(path, "wb") as f:
                f.write(urllib.request.urlopen(url, timeout=10).read())
            info = subprocess.run([os.path.join(self.bin, "nifexif"), "info", path], capture_output=True,
                                  text=True).stdout
            fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
            orientation = fields.get("orientation", "1").split()[0]
            shown = (fields.get("width"), fields.get("height"))
            if orientation in ("5", "6", "7", "8"):
                shown = shown[::-1]
            if shown != ("640", "480") or orientation not in ("1", "3", "6", "8", "none"):
                self.fail("uploaded photo %d is not upright: %r" % (i, fields))

    # ---- the window --------------------------------------------------------------------------

    def start_window(self, items):
        # WINDOW_TEST_WRAPPER runs the window under another program (gdb -batch -ex run --args, valgrind).
        wrapper = os.environ.get("WINDOW_TEST_WRAPPER", "").split()
        argv = wrapper + [os.path.join(self.bin, "gallery-export-gtk"), "--locator", self.locator] + list(items)
        self.window = self._start(argv, open(self.path("app.out"), "w"), open(self.path("app.err"), "w"))
        return self.need("frame", "Gallery Export")

    def application(self):
        desktop = pyatspi().Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is not None and child.name == "gallery-export-gtk":
                return child
        return None

    def find(self, role, name, under=None, partial=False):
        root = under or self.application()
        if root is None:
            return None
        for node in walk(root):
            if node.getRoleName() == role and (name in (node.name or "") if partial else node.name == name):
                return node
        return None

    def find_all(self, role, under=None):
        root = under or self.application()
        return [n for n in walk(root) if n.getRoleName() == role] if root is not None else []

    def need(self, role, name, under=None, partial=False, timeout=TIMEOUT):
        return self.wait_for('%s "%s"' % (role, name), lambda: self.find(role, name, under, partial), timeout)

    def gone(self, role, name, under=None):
        self.wait_for('%s "%s" gone' % (role, name), lambda: self.find(role, name, under) is None)

    def dialog(self, title):
        return self.need("dialog", title)

    def click(self, node):
        """A mouse click in the middle of the object (GTK 4.8's check buttons offer no action).
        Without a window manager every window of the virtual screen has its origin at the screen's."""
        x, y, width, height = node.queryComponent().getExtents(pyatspi().WINDOW_COORDS)
        pyatspi().Registry.generateMouseEvent(x + width // 2, y + height // 2, pyatspi().MOUSE_B1C)

    def press(self, node):
        action = node.queryAction()
        if action.nActions == 0:
            self.click(node)
            return
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate", "toggle"):
                action.doAction(i)
                return
        self.fail('"%s" has no click action (only %r)' % (node.name, [action.getName(i) for i in range(action.nActions)]))

    def set_checked(self, node, on):
        if checked(node) != on:
            self.press(node)
        self.wait_for('"%s" %s' % (node.name, "checked" if on else "unchecked"), lambda: checked(node) == on)

    def key(self, keysym):
        """A key pressed and released on the virtual keyboard (it goes to the focused window)."""
        pyatspi().Registry.generateKeyboardEvent(keysym, None, pyatspi().KEY_SYM)

    def choose(self, combo, title):
        """Chooses `title` from a drop-down as a keyboard user does: opens its list, moves the focus
        to the item with the arrow keys and takes it with Enter. (GTK 4.8's drop-down list takes no
        selection or click through the accessibility bus.)"""
        button = self.wait_for("the drop-down's button", lambda: next(
            n for n in walk(combo) if n.getRoleName() == "push button"))
        self.press(button)

        def items():
            lists = [n for n in walk(combo) if n.getRoleName() == "list"]
            return [n for n in walk(lists[0]) if n.getRoleName() == "list item"] if lists else []

        def label(item):
            return next((n.name for n in walk(item) if n.getRoleName() == "label"), None)

        def focused():
            at = [i for i, n in enumerate(items()) if n.getState().contains(pyatspi().STATE_FOCUSED)]
            return at[0] if at else None

        titles = self.wait_for("the drop-down's list", lambda: [label(n) for n in items()])
        self.check(title in titles, "the drop-down offers %r, not %r" % (titles, title))
        target = titles.index(title)
        at = self.wait_for("the focus in the drop-down's list", lambda: (lambda f: f is not None and [f])(focused()))[0]
        while at != target:
            self.key(0xff54 if target > at else 0xff52)  # Down, Up
            step = at + (1 if target > at else -1)
            self.wait_for("the focus on %r" % titles[step], lambda: focused() == step)
            at = step
        self.key(0xff0d)  # Return
        self.wait_for('the drop-down showing "%s"' % title, lambda: self.shown_in(combo) == title)

    def shown_in(self, combo):
        """The title a closed drop-down shows (on its button)."""
        button = next(n for n in walk(combo) if n.getRoleName() == "push button")
        return next((n.name for n in walk(button) if n.getRoleName() == "label" and n.name != "(None)"), None)

    def type_into(self, node, text):
        node.queryEditableText().setTextContents(text)
        self.wait_for('"%s" holding "%s"' % (node.name, text), lambda: text_of(node) == text)

    def entry(self, name, under=None):
        """A text entry, a password entry included."""
        return self.wait_for('entry "%s"' % name,
                             lambda: self.find("password text", name, under) or self.find("text", name, under))

    def alert(self, says, button="OK"):
        """Waits for an alert whose texts hold `says`, answers it with `button` and waits until it
        has gone; answers the alert's texts."""
        ok = self.need("push button", button)
        box = dialog_of(ok)
        self.check(box is not None, 'the button "%s" is in no dialog' % button)
        texts = " ".join(n.name or "" for n in walk(box) if n.getRoleName() == "label")
        self.check(says in texts, "the alert says %r, not %r" % (texts, says))
        self.press(ok)
        self.gone("push button", button)
        return texts

    def status(self):
        """The window's status line once an export has ended: (sent, selected, album address)."""
        label = self.need("label", "Exported ", partial=True)
        m = re.match(r"Exported (\d+) of (\d+)(?:: (http://\S+))?$", label.name)
        self.check(m is not None, "the window's status says %r" % label.name)
        return int(m.group(1)), int(m.group(2)), m.group(3)

    # ---- screenshots -------------------------------------------------------------------------

    def screenshot(self, name, size):
        """Checks the screenshot NAME.png: written, of `size` (the window's, as the accessibility
        tree gave it while it was shown) and not blank (several colours, a visible variance)."""
        path = os.path.join(self.shots, name + ".png")
        self.wait_for("screenshot " + name, lambda: os.path.exists(path) and os.path.getsize(path) > 0)
        try:
            width, height, colours, variance = read_png(path)
        except Exception as e:
            self.fail("screenshot %s cannot be read: %s" % (path, e))
        self.check(colours >= 3 and variance >= 20.0,
                   "screenshot %s is blank (%d colours, variance %.1f)" % (path, colours, variance))
        self.check(abs(width - size[0]) <= 2 and abs(height - size[1]) <= 2,
                   "screenshot %s is %dx%d, the window %dx%d" % (path, width, height, size[0], size[1]))
        return path


