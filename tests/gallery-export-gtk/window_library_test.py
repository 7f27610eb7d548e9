# Drives gallery-export-gtk's photo-library source through the accessibility bus as a user would:
# the window starts on a Shotwell library made by window-library-fixture and one photo given on
# the command line; the "Harbour walk" event is picked in the Collection drop-down, which replaces
# the items with the event's (its rejected photo left out) and proposes the event's name for the
# new album; favorites are asked for from four stars and Export is pressed. The album is then read
# from gallery-service: the event's four photos with the manager's captions and favorites from
# its ratings, each turned as the manager shows it (a quarter turn, a half turn, a mirror, and
# none for the photo whose file already holds the manager's orientation). Also: a library or a
# collection that cannot be had ends the program with a clear message, and a collection named
# with --collection is shown when the window opens.
#
# Usage (on an X server and a session bus): window_library_test.py BIN_DIR WORK_DIR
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

# The fixture's event as the manager shows it: caption, stars, the orientation the manager shows
# the file's stored pixels with (window_library_fixture / WindowLibraryFixture.h).
EVENT = "Harbour walk"
PHOTOS = {
    "quay.jpg": ("Boats at the quay", 5, 6),
    "mast.jpg": ("", 2, 6),  # no caption in the manager: the file's own description is not sent
    "wake.jpg": ("Wake of the ferry", 4, 3),
    "mirror.jpg": ("Mirrored", 0, 2),
}


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    try:  # what the window shows, for the reader of the failure
        for node in walk(application()):
            if node.getRoleName() in ("dialog", "frame", "label", "push button", "text", "combo box"):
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
           GSETTINGS_BACKEND="memory")
for d in ("home", "data"):
    os.makedirs(os.path.join(WORK, d), exist_ok=True)

procs.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="keyring-pw",
                         env=env, capture_output=True, text=True)
if keyring.returncode != 0:
    fail("gnome-keyring-daemon: " + keyring.stderr)

# The library.
lib = os.path.join(WORK, "lib")
made = subprocess.run([os.path.join(BIN, "window-library-fixture"), lib], capture_output=True, text=True)
if made.returncode != 0:
    fail("window-library-fixture: " + made.stderr)
pics = os.path.join(lib, "pics")

# A library or collection that cannot be had ends the program before the window, saying why.
program = os.path.join(BIN, "gallery-export-gtk")
for args, status, said in (
        (["--library", "shotwell:" + os.path.join(lib, "shotwell"), "--collection", "Nowhere"], 2,
         '"Harbour walk", "Garden", "Boats"'),
        (["--library", "lightroom"], 2, "shotwell[:DATADIR] or darktable[:LIBRARY.db]"),
        (["--library", "shotwell:" + os.path.join(WORK, "none")], 1, "photo.db"),
        (["--collection", "Garden"], 2, "needs a photo library")):
    ran = subprocess.run([program] + args, env=env, capture_output=True, text=True, timeout=30)
    if ran.returncode != status or said not in ran.stderr:
        fail("%r: exit status %d, %r (expected %d and %r)" % (args, ran.returncode, ran.stderr, status, said))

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
procs.append(subprocess.Popen([os.path.join(BIN, "gallery-export-gtk"), "--locator", locator,
                               "--library", "shotwell:" + os.path.join(lib, "shotwell"),
                               os.path.join(pics, "roses.jpg")], env=env,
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
    """A mouse click in the middle of the object. Without a window manager every window of the
    virtual screen has its origin at the screen's."""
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
    text = node.queryText()
    return text.getText(0, text.characterCount)


# X key codes of the virtual server's keyboard (evdev).
KEYS = {"Alt": 64, "c": 54, "space": 65, "Down": 116, "Return": 36}


def key(name, with_alt=False):
    """Presses and releases a key, with Alt held down when asked."""
    if with_alt:
        pyatspi.Registry.generateKeyboardEvent(KEYS["Alt"], None, pyatspi.KEY_PRESS)
    pyatspi.Registry.generateKeyboardEvent(KEYS[name], None, pyatspi.KEY_PRESSRELEASE)
    if with_alt:
        pyatspi.Registry.generateKeyboardEvent(KEYS["Alt"], None, pyatspi.KEY_RELEASE)


frame = need("frame", "Gallery Export")
need("text", "Caption of roses.jpg")

# The Collection drop-down lists the library's collections after the row of the window's own items.
picker = need("combo box", "Collection")
rows = ["None: the items added here", "Harbour walk (event, 5 items)", "Garden (event, 1 item)", "Boats (tag, 2 items)"]
# Picked with the keyboard, as a user without a mouse would: its access key (Alt+C) opens its
# list, which lists the collections after the row of the window's own items, the focus on the
# first; Down moves to the event, Return picks it.
key("c", with_alt=True)


def listed():
    labels = [n.name for n in walk(application()) if n.getRoleName() == "label" and n.name in rows[1:]]
    return labels == rows[1:]


wait_for("the list of collections %r" % rows, listed)


def focused_row():
    """The index of the list's row that has the focus (the rows are unnamed list items)."""
    for n in walk(application()):
        if n.getRoleName() == "list item" and n.getState().contains(pyatspi.STATE_FOCUSED):
            return n.getIndexInParent() + 1  # (0 is a false answer)
    return None


first = wait_for("the focus in the list", focused_row)
key("Down")
wait_for("the focus on the next row", lambda: focused_row() not in (None, first))
key("Return")

# The event's items take the place of the window's; its name is proposed for the new album.
status = need("label", EVENT + ": 4 items")
wait_for("roses.jpg gone", lambda: find("text", "Caption of roses.jpg") is None)
for name, (caption, stars, _) in PHOTOS.items():
    field = need("text", "Caption of " + name)
    if text_of(field) != caption:
        fail("the caption of %s shows %r, the manager's is %r" % (name, text_of(field), caption))
    rating = need("spin button", "Rating of " + name)
    if rating.queryValue().currentValue != stars:
        fail("the rating of %s shows %r, the manager's is %d" % (name, rating.queryValue().currentValue, stars))
    need("image", "Thumbnail of " + name)
if find("text", "Caption of gone.jpg"):
    fail("the rejected photo is shown")
album_name = need("text", "Album name")
wait_for("the album name proposed", lambda: text_of(album_name) == EVENT)
# The collections are the album-name choices.
choices = need("push button", "Album names")
if not choices.getState().contains(pyatspi.STATE_SENSITIVE):
    fail("the album-name choices are not offered")

favorites = need("check box", "Mark well-rated pictures as favorites")
if not favorites.getState().contains(pyatspi.STATE_CHECKED):
    press(favorites)
wait_for("favorites checked", lambda: favorites.getState().contains(pyatspi.STATE_CHECKED))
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

press(need("push button", "Export"))
sheet = need("dialog", "Sign in to your gallery account")
need("text", "E-mail address", sheet).queryEditableText().setTextContents(EMAIL)
password = find("password text", "Password (6 to 15 characters)", sheet) or need(
    "text", "Password (6 to 15 characters)", sheet)
password.queryEditableText().setTextContents(PASSWORD)
press(need("push button", "Sign In", sheet))

status = need("label", "Exported ", partial=True)
m = re.match(r"Exported (\d+) of (\d+): (http://\S+)$", status.name)
if not m or m.group(1) != "4" or m.group(2) != "4":
    fail("the window's status says %r" % status.name)
album = m.group(3)

# The album as the service holds it: its title, captions and favorites.
page = urllib.request.urlopen(album, timeout=10).read().decode()
if EVENT not in html.unescape(page):
    fail("the album page does not carry the event's name")
figures = re.findall(r'<figure id="photo-[^"]*"( class="favorite")?>.*?<figcaption>(.*?)</figcaption>', page, re.S)
captions = [html.unescape(c) for _, c in figures]
if sorted(captions) != sorted(c for c, _, _ in PHOTOS.values()):
    fail("album captions %r" % captions)
favorite = sorted(html.unescape(c) for f, c in figures if f)
if favorite != sorted(c for c, s, _ in PHOTOS.values() if s >= 4):
    fail("album favorites %r" % favorite)
full = re.findall(r'<a href="([^"]+)">Full size</a>', page)
if len(full) != len(figures):
    fail("expected %d full-size links, got %d" % (len(figures), len(full)))


def pixels(path):
    """The stored pixels of a JPEG (djpeg ignores the orientation tag), an eighth of the size."""
    ppm = subprocess.run(["djpeg", "-scale", "1/8", "-pnm", path], capture_output=True, check=True).stdout
    parts = ppm.split(maxsplit=4)
    if parts[0] != b"P6":
        fail("djpeg gave no colour picture for " + path)
    return int(parts[1]), int(parts[2]), parts[4]


def orientation_of(path):
    info = subprocess.run([os.path.join(BIN, "nifexif"), "info", path], capture_output=True, text=True).stdout
    fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
    value = fields.get("orientation", "1").split()[0]
    return int(value) if value.isdigit() else 1


def stored_at(orientation, x, y, w, h):
    """Where the pixel (x, y) of a picture shown with `orientation` is in its stored pixels (w x h)."""
    return {2: (w - 1 - x, y), 3: (w - 1 - x, h - 1 - y), 4: (x, h - 1 - y), 5: (y, x), 6: (y, h - 1 - x),
            7: (w - 1 - y, h - 1 - x), 8: (w - 1 - y, x)}.get(orientation, (x, y))


def shown(path, orientation):
    """The picture shown with an orientation, sampled: its size and the colours on a 9 x 9 grid."""
    w, h, data = pixels(path)
    sw, sh = (h, w) if orientation >= 5 else (w, h)
    grid = []
    for gy in range(1, 10):
        for gx in range(1, 10):
            sx, sy = stored_at(orientation, gx * sw // 10, gy * sh // 10, w, h)
            at = (sy * w + sx) * 3
            grid.append(tuple(data[at:at + 3]))
    return (sw, sh), grid


for (_, caption), url in zip(figures, full):
    caption = html.unescape(caption)
    name = next(n for n, (c, _, _) in PHOTOS.items() if c == caption)
    sent = os.path.join(WORK, "uploaded-" + name)
    with open(sent, "wb") as f:
        f.write(urllib.request.urlopen(html.unescape(url), timeout=10).read())
    # As a viewer shows the upload (its tag followed), and as the manager shows the source file.
    size, got = shown(sent, orientation_of(sent))
    want_size, want = shown(os.path.join(pics, name), PHOTOS[name][2])
    if size != want_size:
        fail("%s arrived %r as shown, the manager shows it %r" % (name, size, want_size))
    worst = max(abs(a - b) for p, q in zip(got, want) for a, b in zip(p, q))
    if worst > 48:
        fail("%s arrived turned otherwise than the manager shows it (colours differ by %d)" % (name, worst))

procs[-1].terminate()
procs[-1].wait(timeout=10)
procs.pop()

# A collection named on the command line is the one shown when the window opens.
app_err = open(os.path.join(WORK, "app.err"), "w")
procs.append(subprocess.Popen([program, "--locator", locator, "--library", "shotwell:" + os.path.join(lib, "shotwell"),
                               "--collection", "Garden"], env=env, stdout=subprocess.DEVNULL, stderr=app_err))
wait_for("the new window", lambda: application() is not None and find("frame", "Gallery Export"))
need("label", "Garden: 1 item")
wait_for("the caption of roses.jpg", lambda: text_of(need("text", "Caption of roses.jpg")) == "Roses")
wait_for("the album name proposed", lambda: text_of(need("text", "Album name")) == "Garden")
procs[-1].terminate()
procs[-1].wait(timeout=10)
procs[0].terminate()
print("ok: album %s" % album)
