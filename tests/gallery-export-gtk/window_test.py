# Drives gallery-export-gtk's window through the accessibility bus as a user would: the items are
# the sample photos (stored in four orientations, with captions and ratings), one caption and one
# rating are edited in the window, a new album is named, favorites are asked for from four stars,
# Export is pressed, the account sheet is answered, and the progress is followed to the end. The
# album is then read from gallery-service: every photo upright, the captions and favorites as the
# window said. Also: a wrong password brings the alert and leaves the sheet up.
#
# Usage (on an X server and a session bus): window_test.py BIN_DIR WORK_DIR
import html
import os
import re
import subprocess
import sys
import time
import urllib.request

BIN, WORK = sys.argv[1], sys.argv[2]
EMAIL, PASSWORD = "ann@example.com", "right-password"
TIMEOUT = 60.0
procs = []


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    try:  # what the window shows, for the reader of the failure
        for node in walk(application()):
            if node.getRoleName() in ("dialog", "frame", "label", "push button", "text"):
                print("  shown: %s %r" % (node.getRoleName(), node.name), file=sys.stderr)
    except Exception:
        pass
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for name in ("app.err", "service.err"):
        path = os.path.join(WORK, name)
        if os.path.exists(path):
            sys.stderr.write("--- %s\n%s\n" % (name, open(path, errors="replace").read()[-4000:]))
    sys.exit(1)


def wait_for(what, probe, timeout=TIMEOUT):
    """Looks at `probe` until it answers something true; fails naming `what` after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = probe()
        except Exception:  # an object that went away while it was looked at
            value = None
        if value:
            return value
        if procs and procs[-1].poll() is not None:
            fail("gallery-export-gtk ended (%s) while waiting for %s" % (procs[-1].returncode, what))
        if time.monotonic() > deadline:
            fail("no %s within %d s" % (what, timeout))
        time.sleep(0.05)


env = dict(os.environ)
env.update(HOME=os.path.join(WORK, "home"), XDG_CONFIG_HOME=os.path.join(WORK, "home/.config"),
           XDG_DATA_HOME=os.path.join(WORK, "home/.local/share"), XDG_STATE_HOME=os.path.join(WORK, "home/.local/state"),
           XDG_CACHE_HOME=os.path.join(WORK, "home/.cache"), GTK_A11Y="atspi", NO_AT_BRIDGE="0",
           GALLERY_EXPORT_GTK_SNAPSHOTS=os.path.join(WORK, "screenshots"), GSETTINGS_BACKEND="memory")
for d in ("home", "screenshots", "data"):
    os.makedirs(os.path.join(WORK, d), exist_ok=True)

# The accessibility bus, on this session bus.
procs.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

# An unlocked Secret Service of this session for the remembered password (its keyring in HOME).
keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="keyring-pw",
                         env=env, capture_output=True, text=True)
if keyring.returncode != 0:
    fail("gnome-keyring-daemon: " + keyring.stderr)

# The sample photos.
samples = subprocess.run([os.path.join(BIN, "gallery-export-samples"), os.path.join(WORK, "photos")], env=env,
                         capture_output=True, text=True)
if samples.returncode != 0:
    fail("gallery-export-samples: " + samples.stderr)
photos = [line for line in samples.stdout.splitlines() if line.endswith(".jpg")]
if len(photos) != 4:
    fail("expected four sample JPEGs, got %r" % photos)

# gallery-service on loopback, port 0, with an account.
service_bin = os.path.join(BIN, "gallery-service")
data = os.path.join(WORK, "data")
added = subprocess.run([service_bin, "add-account", EMAIL, "--password-stdin", "--data", data], input=PASSWORD + "\n",
                       capture_output=True, text=True)
if added.returncode != 0:
    fail("gallery-service add-account: " + added.stderr)
service_out = open(os.path.join(WORK, "service.out"), "w")
procs.insert(0, subprocess.Popen([service_bin, "--listen", "127.0.0.1:0", "--data", data, "--enable-test-scripting"],
                                 stdout=service_out, stderr=open(os.path.join(WORK, "service.err"), "w")))


def service_line(key):
    text = open(os.path.join(WORK, "service.out")).read()
    m = re.search(r"^%s: (\S+)$" % key, text, re.M)
    return m.group(1) if m else None


locator = wait_for("service locator line", lambda: service_line("locator"))

import pyatspi  # noqa: E402  (after the bus is up)

app_out = open(os.path.join(WORK, "app.out"), "w")
procs.append(subprocess.Popen(os.environ.get("WINDOW_TEST_WRAPPER", "").split() + [os.path.join(BIN, "gallery-export-gtk"), "--locator", locator] + photos, env=env,
                              stdout=app_out, stderr=open(os.path.join(WORK, "app.err"), "w")))


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        child = desktop.getChildAtIndex(i)
        if child is not None and child.name == "gallery-export-gtk":
            return child
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def find(role, name, under=None, partial=False):
    root = under or application()
    if root is None:
        return None
    for node in walk(root):
        if node.getRoleName() == role and (name in (node.name or "") if partial else node.name == name):
            return node
    return None


def need(role, name, under=None, partial=False):
    return wait_for('%s "%s"' % (role, name), lambda: find(role, name, under, partial))


def click(node):
    """A mouse click in the middle of the object (GTK 4.8's check buttons offer no action). Without a
    window manager every window of the virtual screen has its origin at the screen's."""
    x, y, width, height = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    pyatspi.Registry.generateMouseEvent(x + width // 2, y + height // 2, pyatspi.MOUSE_B1C)


def press(node):
    action = node.queryAction()
    if action.nActions == 0:
        click(node)
        return
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate", "toggle"):
            action.doAction(i)
            return
    fail('"%s" has no click action (only %r)' % (node.name, [action.getName(i) for i in range(action.nActions)]))


def text_of(node):
    # (GTK 4.8 answers an end offset of -1 with nothing: the count is asked first.)
    text = node.queryText()
    return text.getText(0, text.characterCount)


def type_into(node, text):
    node.queryEditableText().setTextContents(text)
    wait_for('"%s" holding "%s"' % (node.name, text), lambda: text_of(node) == text)


def dialog(title):
    return need("dialog", title)


# The main window with its items and the panel.
frame = need("frame", "Gallery Export")
caption = need("text", "Caption of 3-turned-left.jpg")
type_into(caption, "Edited in the window")
rating = need("spin button", "Rating of 4-turned-right.jpg")
rating.queryValue().currentValue = 4.0
wait_for("rating 4", lambda: rating.queryValue().currentValue == 4.0)

type_into(need("text", "Album name"), "From the window")
favorites = need("check box", "Mark well-rated pictures as favorites")
if not favorites.getState().contains(pyatspi.STATE_CHECKED):
    press(favorites)
wait_for("favorites checked", lambda: favorites.getState().contains(pyatspi.STATE_CHECKED))
# The minimum rating: the fourth cell of the ranking row.
stars = [n for n in walk(frame) if n.getRoleName() in ("check box", "radio button") and n.name == "4 stars"]
if not stars:
    fail("no ranking cell named 4 stars")
press(stars[0])
wait_for("four stars chosen", lambda: stars[0].getState().contains(pyatspi.STATE_CHECKED))

view = need("check box", "Open the album in my browser when done")
if view.getState().contains(pyatspi.STATE_CHECKED):
    press(view)
wait_for("no browser asked for", lambda: not view.getState().contains(pyatspi.STATE_CHECKED))

existing = need("check box", "Use my existing account")
press(existing)
wait_for("the existing account chosen", lambda: existing.getState().contains(pyatspi.STATE_CHECKED))

export = need("push button", "Export")
press(export)

# The account sheet: a wrong password first (the alert, the sheet stays), then the right one.
sheet = dialog("Sign in to your gallery account")
type_into(need("text", "E-mail address", sheet), EMAIL)
password = need("password text", "Password (6 to 15 characters)", sheet) if find(
    "password text", "Password (6 to 15 characters)", sheet) else need("text", "Password (6 to 15 characters)", sheet)
type_into(password, "wrong-password")
press(need("push button", "Sign In", sheet))
ok = need("push button", "OK")
alert_text = " ".join(n.name or "" for n in walk(application()) if n.getRoleName() == "label")
if "password is not correct" not in alert_text:
    fail("the wrong password's alert does not say so: %r" % alert_text)
press(ok)
wait_for("the alert gone", lambda: find("push button", "OK") is None)
sheet = dialog("Sign in to your gallery account")
password = find("password text", "Password (6 to 15 characters)", sheet) or need(
    "text", "Password (6 to 15 characters)", sheet)
type_into(password, PASSWORD)
press(need("push button", "Sign In", sheet))

# The progress sheet (its screenshot is looked at below) and the end.
status = need("label", "Exported ", partial=True)
m = re.match(r"Exported (\d+) of (\d+): (http://\S+)$", status.name)
if not m or m.group(1) != "4" or m.group(2) != "4":
    fail("the window's status says %r" % status.name)
album = m.group(3)

# The album as the service holds it.
page = urllib.request.urlopen(album, timeout=10).read().decode()
figures = re.findall(r'<figure id="photo-[^"]*"( class="favorite")?>.*?<figcaption>(.*?)</figcaption>', page, re.S)
captions = sorted(html.unescape(c) for _, c in figures)
expected = sorted(["Stored upright (orientation 1)", "Stored upside down (orientation 3)", "Edited in the window",
                   "Stored turned right (orientation 8)"])
if captions != expected:
    fail("album captions %r, expected %r" % (captions, expected))
favorite = sorted(html.unescape(c) for f, c in figures if f)
# Ratings: 5 (file), 4 (XMP), 2 (file), 4 (edited in the window); favorites from four stars.
if favorite != sorted(["Stored upright (orientation 1)", "Stored upside down (orientation 3)",
                       "Stored turned right (orientation 8)"]):
    fail("album favorites %r" % favorite)
full = re.findall(r'<a href="([^"]+)">Full size</a>', page)
if len(full) != 4:
    fail("expected four full-size links, got %d" % len(full))
for i, url in enumerate(full):
    path = os.path.join(WORK, "uploaded-%d.jpg" % i)
    with open(path, "wb") as f:
        f.write(urllib.request.urlopen(html.unescape(url), timeout=10).read())
    info = subprocess.run([os.path.join(BIN, "nifexif"), "info", path], capture_output=True, text=True).stdout
    fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
    # Shown as a viewer that follows the orientation tag shows it: the scene is 640 x 480 upright.
    orientation = fields.get("orientation", "1").split()[0]
    shown = (fields.get("width"), fields.get("height"))
    if orientation in ("5", "6", "7", "8"):
        shown = shown[::-1]
    if shown != ("640", "480") or orientation not in ("1", "3", "6", "8", "none"):
        fail("uploaded photo %d is not upright: %r" % (i, fields))

# The screenshots: the main window, the account sheet and the alert, not blank, the main one of
# the window's size.
shots = os.path.join(WORK, "screenshots")
wanted = {"main-window": None, "myExistingAccountSheet": None, "alert-1": None}
for name in wanted:
    path = os.path.join(shots, name + ".png")
    wait_for("screenshot " + name, lambda: os.path.exists(path) and os.path.getsize(path) > 0)
check = subprocess.run(["/usr/bin/python3", "-c", r'''
import sys, zlib, struct
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    width, height = struct.unpack(">II", data[16:24])
    chunks, at = b"", 8
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            chunks += data[at + 8:at + 8 + n]
        at += 12 + n
    raw = zlib.decompress(chunks)
    if len(set(raw[1:len(raw):97])) < 3:
        sys.exit("%s is blank" % path)
    print(path, width, height)
'''] + [os.path.join(shots, n + ".png") for n in wanted], capture_output=True, text=True)
if check.returncode != 0:
    fail("screenshots: " + check.stderr + check.stdout)
sizes = {line.split()[0]: (int(line.split()[1]), int(line.split()[2])) for line in check.stdout.splitlines()}
main_size = sizes[os.path.join(shots, "main-window.png")]
extent = frame.queryComponent().getSize()
if main_size[0] < 400 or main_size[1] < 300 or abs(main_size[0] - extent[0]) > 2 or abs(main_size[1] - extent[1]) > 2:
    fail("the main window's screenshot is %r, the window %r" % (main_size, tuple(extent)))

procs[-1].terminate()
procs[-1].wait(timeout=10)
procs[0].terminate()
print("ok: album %s, screenshots in %s" % (album, shots))
