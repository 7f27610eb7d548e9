"""Builds real photo-manager libraries with the real programs, no one at the keyboard.

Runs inside a virtual X server and a private session bus (run.sh starts both, with HOME and the
XDG folders already pointing into the test's work folder, so that the session bus's dconf service
writes the test's settings and nobody else's). Every wait looks at the library itself (opened
read-only, as any reader beside a running manager would) and is bounded; a wait that runs out
fails naming what was missing.

Shotwell 0.30: the import folder and auto-import are set through gsettings (the dconf backend,
which the program reads on this bus), `shotwell --datadir DIR` imports the folder into
DIR/data/photo.db at start-up, and it is stopped (SIGTERM) once the library holds every file,
every dated photo in an event and every keyword as a tag.

darktable 4.2: `darktable --library C/library.db --configdir C FOLDER...` imports each folder as a
film roll; a turn given before the import comes from an XMP sidecar in darktable's own layout
(darktable writes the history rows from it itself); it is stopped through its own quit action (a
Lua command waiting for a flag file), since it does not end on SIGTERM.

A Shotwell turn is given in Shotwell itself, through the accessibility bus: the Photos page, the
search bar filtered to the photo (until the properties show that photo's location alone), Select All, then
Rotate Right, Rotate Left or Flip Horizontally from the Photos menu, and File > Quit at the end;
Shotwell writes the new absolute orientation into PhotoTable.orientation, which is waited for.
A darktable turn after the import is given in darktable itself: the photo selected through its
Lua API, then the rotate button of the lighttable's selected-images module pressed through the
accessibility bus; darktable writes the flip entry (op_params one little-endian int32 of its
orientation bits, module version 2) into the history and moves history_end past it.
"""
import fcntl
import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import time

import photo_set

TIMEOUT = float(os.environ.get("PHOTO_MANAGERS_TIMEOUT", "180"))


class HarnessError(Exception):
    pass


def read_only(path):
    return sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=2)


# SQLite's lock bytes: a writer about to change the file holds PENDING, and the SHARED range while
# it does.
_PENDING_BYTE = 0x40000000
_SHARED_FIRST, _SHARED_SIZE = _PENDING_BYTE + 2, 510


def _write_locked(fd, start, length):
    """Whether some process holds a write lock over the range; F_OFD_GETLK takes none."""
    query = struct.pack("hhxxxxqqixxxx", fcntl.F_RDLCK, os.SEEK_SET, start, length, 0)
    answer = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, query)
    return struct.unpack("hhxxxxqqixxxx", answer)[0] == fcntl.F_WRLCK


def _file_state(path, fd):
    """Why a writer may be changing the database now (None when none is), its change counter, size
    and modification time."""
    why = None
    try:
        with open(path + "-journal", "rb") as journal:
            if journal.read(1) not in (b"", b"\0"):
                why = "a journal of an unfinished write is beside it"
    except FileNotFoundError:
        pass
    if why is None and (_write_locked(fd, _PENDING_BYTE, 1) or _write_locked(fd, _SHARED_FIRST, _SHARED_SIZE)):
        why = "a writer holds it locked"
    st = os.fstat(fd)
    return why, os.pread(fd, 4, 24), st.st_size, st.st_mtime_ns


class snapshot:
    """A look at a database a program has open without taking a lock on it: Shotwell 0.30 sets no
    busy timeout and ends when one of its writes meets a reader's lock (seen at its start-up:
    "create SavedSearchDBTable: database is locked"). The connection takes no lock at all
    (immutable=1); the look counts only when no write was under way before it and the file did not
    change meanwhile, else it raises and the waits look again. What they waited for is checked once
    more in the real file after the program ended."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        # Kept open until the look ends: closing a descriptor of the file would end this process's
        # POSIX locks on it.
        self.fd = os.open(self.path, os.O_RDONLY)
        self.before = _file_state(self.path, self.fd)
        if self.before[0]:
            os.close(self.fd)
            raise HarnessError("%s is being written: %s" % (self.path, self.before[0]))
        self.db = sqlite3.connect("file:%s?mode=ro&immutable=1" % self.path, uri=True)
        return self.db

    def __exit__(self, *exc):
        self.db.close()
        after = _file_state(self.path, self.fd)
        os.close(self.fd)
        if exc[0] is None and (after[0] or after[1:] != self.before[1:]):
            raise HarnessError("%s changed while it was looked at" % self.path)
        return False


def wait_for(what, probe, timeout=TIMEOUT, process=None, log=None):
    """Calls `probe` until it answers something true; raises naming `what` (and what the probe last
    saw) after `timeout` seconds, or at once when `process` ended meanwhile."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value, last = probe()
        # Not there yet, busy while the program writes, or an accessible object that went away
        # while it was looked at.
        except Exception as e:  # noqa: BLE001
            value, last = None, "%s: %s" % (type(e).__name__, e)
        if value:
            return value
        if process is not None and process.poll() is not None:
            raise HarnessError("the program ended (status %s) before %s; last seen: %s%s"
                               % (process.returncode, what, last, tail(log)))
        if time.monotonic() > deadline:
            raise HarnessError("no %s within %d s; last seen: %s%s" % (what, timeout, last, tail(log)))
        time.sleep(0.2)


def tail(log):
    if not log or not os.path.exists(log):
        return ""
    with open(log, errors="replace") as f:
        return "\n--- %s (end)\n%s" % (log, f.read()[-3000:])


def stop(process, what, signal_number=signal.SIGTERM, timeout=60):
    if process.poll() is None and signal_number is not None:
        process.send_signal(signal_number)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise HarnessError("%s did not end within %d s of being asked to" % (what, timeout))


def check_intact(path):
    with read_only(path) as db:
        result = db.execute("PRAGMA quick_check").fetchone()[0]
    if result != "ok":
        raise HarnessError("%s is damaged after the program ended: %s" % (path, result))


def _run(args, env=None):
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise HarnessError("%s failed (%d): %s" % (" ".join(args), done.returncode, done.stderr))
    return done.stdout.strip()


# ---------------------------------------------------------------------------------------------
# Shotwell

SHOTWELL_FILES = "org.yorba.shotwell.preferences.files"
SHOTWELL_IMPORT_ATTEMPTS = 3


def make_shotwell(manifest, pictures, datadir, log):
    """Imports `pictures` into a new Shotwell library in `datadir` and returns the path of photo.db."""
    for key, value in (("import-dir", pictures), ("auto-import", "true"), ("commit-metadata", "false")):
        _run(["gsettings", "set", SHOTWELL_FILES, key, value])
        seen = _run(["gsettings", "get", SHOTWELL_FILES, key]).strip("'")
        if seen != value:  # a backend that does not keep what it is given (not dconf on this bus)
            raise HarnessError("gsettings kept %s=%r, not %r (GSETTINGS_BACKEND=%s)"
                               % (key, seen, value, os.environ.get("GSETTINGS_BACKEND")))
    db = os.path.join(datadir, "data", "photo.db")
    photos = {m["path"] for m in manifest if not m.get("movie") and "raw" not in m}
    photos |= {m["raw"] for m in manifest if "raw" in m}
    backing = {m["path"] for m in manifest if "raw" in m}  # the JPEG beside a raw file: its pair
    movies = {m["path"] for m in manifest if m.get("movie")}
    keywords = {}
    for m in manifest:
        for k in m["keywords"]:
            keywords[k] = keywords.get(k, 0) + 1

    def imported(look=snapshot):
        with look(db) as c:
            have = {r[0] for r in c.execute("SELECT filename FROM PhotoTable")}
            have_movies = {r[0] for r in c.execute("SELECT filename FROM VideoTable")}
            have_backing = {r[0] for r in c.execute("SELECT filepath FROM BackingPhotoTable")}
            undated = c.execute("SELECT COUNT(*) FROM PhotoTable WHERE event_id = -1").fetchone()[0]
            tags = {name: len([t for t in (ids or "").split(",") if t])
                    for name, ids in c.execute("SELECT name, photo_id_list FROM TagTable")}
        missing = (photos - have) | (movies - have_movies) | (backing - have_backing)
        done = not missing and undated == 0 and all(tags.get(k) == n for k, n in keywords.items())
        return done, "missing %s, %d photos without an event, tags %r" % (sorted(missing), undated, tags)

    # Shotwell 0.30 itself now and then dies of a signal during its start-up import (a segfault in
    # its video reader, with or without the accessibility bridge): the library is then made again
    # from nothing, a bounded number of times. Any other ending is a failure at once.
    for attempt in range(1, SHOTWELL_IMPORT_ATTEMPTS + 1):
        with open(log, "a" if attempt > 1 else "w") as out:
            if attempt > 1:
                out.write("\n--- import attempt %d, after Shotwell died of a signal\n" % attempt)
                out.flush()
            # (Without the accessibility bridge: Shotwell 0.30 can crash with it while importing a movie.)
            shotwell = subprocess.Popen(["shotwell", "--datadir", datadir], stdout=out, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, NO_AT_BRIDGE="1"))
        try:
            wait_for("Shotwell library holding every file", imported, process=shotwell, log=log)
        except HarnessError:
            crashed = shotwell.poll() is not None and shotwell.returncode < 0
            if not crashed or attempt == SHOTWELL_IMPORT_ATTEMPTS:
                raise
            shutil.rmtree(datadir, ignore_errors=True)  # what the dead program left, if anything
            continue
        finally:
            stop(shotwell, "Shotwell")
        break
    check_intact(db)
    done, seen = imported(read_only)
    if not done:
        raise HarnessError("photo.db lacks what its copy showed once Shotwell ended: " + seen)
    return db


# A turn (an EXIF orientation applied to what Shotwell shows) as Shotwell's Photos menu gives it.
SHOTWELL_COMMANDS = {6: ["Rotate Right"], 8: ["Rotate Left"], 3: ["Rotate Right", "Rotate Right"],
                     2: ["Flip Horizontally"], 4: ["Flip Vertically"]}


class Accessible:
    """The running program's accessibility tree (pyatspi), looked at until what is wanted is there."""

    def __init__(self, name, process, log):
        import pyatspi  # the accessibility bus must be up first
        self.pyatspi, self.name, self.process, self.log = pyatspi, name, process, log

    def application(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is not None and child.name == self.name:
                return child
        return None

    def walk(self, node):
        yield node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                yield from self.walk(child)

    def find(self, role, name):
        app = self.application()
        return next((n for n in self.walk(app) if n.getRoleName() == role and n.name == name), None) if app else None

    def need(self, role, name, timeout=TIMEOUT):
        return wait_for('%s "%s" in %s' % (role, name, self.name),
                        lambda: (self.find(role, name), "not shown"), timeout, self.process, self.log)

    def do(self, node, action):
        """Runs the node's `action` once it offers it (a menu item offers none while disabled)."""
        def offered():
            a = node.queryAction()
            names = [a.getName(i) for i in range(a.nActions)]
            return (action in names), "actions %r" % names
        wait_for('"%s" offering %s' % (node.name, action), offered, process=self.process, log=self.log)
        a = node.queryAction()
        a.doAction([a.getName(i) for i in range(a.nActions)].index(action))


def start_accessibility_bus():
    """The accessibility bus on this session bus (the programs' toolkits find it there)."""
    return subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def shotwell_turn(datadir, turns, log):
    """Gives each photo of `turns` ({path: (turn, search word)}) its turn in Shotwell, as the user
    would: the photo found through the search bar of the Photos page, selected, turned from the
    Photos menu; then Shotwell is quit from its File menu."""
    db = os.path.join(datadir, "data", "photo.db")

    def orientations(look):
        with look(db) as c:
            return dict(c.execute("SELECT filename, orientation FROM PhotoTable"))
    orientation = orientations(read_only)
    with open(log, "a") as out:
        shotwell = subprocess.Popen(["shotwell", "--datadir", datadir], stdout=out, stderr=subprocess.STDOUT)
    try:
        ui = Accessible("shotwell", shotwell, log)
        ui.do(ui.need("table cell", "Photos"), "activate")
        ui.do(ui.need("menu item", "Find"), "click")
        search = ui.need("text", "Search")
        for path, (turn, word) in turns.items():
            search.queryEditableText().setTextContents(word)
            # Once the filter took and the page shows that photo alone, the properties show its
            # details, its file's location among them (they show counts while it shows several).
            ui.need("label", path)
            ui.do(ui.need("menu item", "Select All"), "click")
            for command in SHOTWELL_COMMANDS[turn]:
                ui.do(ui.need("menu item", command), "click")
            orientation[path] = photo_set.compose(orientation[path], turn)
            wait_for("%s turned by %d in photo.db (and nothing else)" % (word, turn),
                     lambda: (orientations(snapshot) == orientation, "orientations %r" % orientations(snapshot)),
                     process=shotwell, log=log)
        ui.do(ui.need("menu item", "Quit"), "click")
        stop(shotwell, "Shotwell", signal_number=None)
    finally:
        if shotwell.poll() is None:
            shotwell.kill()
            shotwell.wait()
    check_intact(db)
    if orientations(read_only) != orientation:
        raise HarnessError("photo.db lacks the turns once Shotwell ended: %r" % orientations(read_only))


def shotwell_rename_event(db, member_path, name):
    """Names the event holding `member_path`, as Shotwell's Rename Event does; returns its id."""
    with sqlite3.connect(db) as c:
        (event,) = c.execute("SELECT event_id FROM PhotoTable WHERE filename = ?", (member_path,)).fetchone()
        c.execute("UPDATE EventTable SET name = ? WHERE id = ?", (name, event))
    return event


def shotwell_move_to_event(db, movie_path, event):
    """Moves a video into an event, as dragging it onto the event in Shotwell's sidebar does."""
    with sqlite3.connect(db) as c:
        c.execute("UPDATE VideoTable SET event_id = ? WHERE filename = ?", (event, movie_path))


# ---------------------------------------------------------------------------------------------
# darktable

# darktable's orientation bits (src/common/image.h): FLIP_Y 1, FLIP_X 2, SWAP_XY 4, as the EXIF
# orientation of the stored pixels reads them.
DT_FROM_EXIF = {1: 0, 2: 1, 3: 3, 4: 2, 5: 4, 6: 5, 7: 7, 8: 6}
# The blend parameters darktable 4.2 writes for a module without blending (copied from a sidecar
# it wrote for its own automatic flip entry).
DT_BLENDOP = "gz14eJxjYIAACQYYOOHEgAZY0QVwggZ7CB6pfNoAAE8gGQg="

SIDECAR = """<?xml version="1.0" encoding="UTF-8"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="XMP Core 4.4.0-Exiv2">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:dc="http://purl.org/dc/elements/1.1/"
    xmlns:darktable="http://darktable.sf.net/"
   xmp:Rating="{rating}"
   darktable:xmp_version="5"
   darktable:history_end="1">
   <dc:title><rdf:Alt><rdf:li xml:lang="x-default">{title}</rdf:li></rdf:Alt></dc:title>
   <dc:description><rdf:Alt><rdf:li xml:lang="x-default">{description}</rdf:li></rdf:Alt></dc:description>
   <dc:subject><rdf:Bag>{subjects}</rdf:Bag></dc:subject>
   <darktable:history>
    <rdf:Seq>
     <rdf:li
      darktable:num="0"
      darktable:operation="flip"
      darktable:enabled="1"
      darktable:modversion="2"
      darktable:params="{params}"
      darktable:multi_name=""
      darktable:multi_priority="0"
      darktable:blendop_version="11"
      darktable:blendop_params="{blendop}"/>
    </rdf:Seq>
   </darktable:history>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
"""


def dt_flip_params(exif_orientation):
    return struct.pack("<i", DT_FROM_EXIF[exif_orientation])


def write_turn_sidecar(photo, turn):
    """An XMP sidecar in darktable's layout beside the photo, holding its metadata and a flip
    history entry that shows it turned by `turn` from how its own tag shows it."""
    absolute = photo_set.compose(photo["orientation"], turn)
    with open(photo["path"] + ".xmp", "w") as f:
        f.write(SIDECAR.format(rating=photo["rating"], title=photo["title"], description=photo["description"],
                               subjects="".join("<rdf:li>%s</rdf:li>" % k for k in photo["keywords"]),
                               params=dt_flip_params(absolute).hex(), blendop=DT_BLENDOP))


def make_darktable(manifest, folders, configdir, cachedir, work, log):
    """Imports each of `folders` as a film roll of a new darktable library in `configdir` (library.db
    and data.db side by side, as darktable keeps them by default). Photos with a turn get it
    from a sidecar written first. Returns the path of library.db."""
    for photo in manifest:
        if photo.get("turn", 1) != 1 and not photo.get("movie"):
            write_turn_sidecar(photo, photo["turn"])
    library = os.path.join(configdir, "library.db")
    data = os.path.join(configdir, "data.db")
    files = {m["path"] for m in manifest if not m.get("movie")} | {m["raw"] for m in manifest if "raw" in m}
    keywords = {k for m in manifest for k in m["keywords"]}
    turned = {m["path"]: m for m in manifest if m.get("turn", 1) != 1 and not m.get("movie")}

    def imported(look=snapshot):
        with look(library) as c:
            rows = c.execute("SELECT f.folder, i.filename, i.id FROM images i JOIN film_rolls f ON f.id = i.film_id")
            have = {os.path.join(folder, name): imgid for folder, name, imgid in rows}
            flips = {imgid for (imgid,) in c.execute("SELECT imgid FROM history WHERE operation = 'flip'")}
            tagged = c.execute("SELECT COUNT(DISTINCT imgid) FROM tagged_images").fetchone()[0]
        with look(data) as c:
            tags = {name for (name,) in c.execute("SELECT name FROM tags")}
        missing = files - set(have)
        unturned = [p for p in turned if p in have and have[p] not in flips]
        done = not missing and not unturned and keywords <= tags and tagged > 0
        return done, "missing %s, no flip yet for %s, tags %s" % (sorted(missing), unturned, sorted(tags))

    quit_flag = os.path.join(work, "darktable.quit")
    # darktable's own quit action, once the flag file exists (the Lua command runs in darktable's
    # background Lua thread and waits there).
    lua = ('local dt = require "darktable"; dt.control.dispatch(function() '
           'while not io.open("%s") do dt.control.sleep(100) end; '
           'dt.gui.action("global/quit", 0, "", "", 1.0) end)' % quit_flag)
    with open(log, "w") as out:
        darktable = subprocess.Popen(["darktable", "--library", library, "--configdir", configdir, "--cachedir",
                                      cachedir, "--disable-opencl", "--luacmd", lua] + folders,
                                     stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for("darktable library holding every file", imported, process=darktable, log=log)
        open(quit_flag, "w").close()
        stop(darktable, "darktable", signal_number=None)
    finally:
        if darktable.poll() is None:
            darktable.kill()
            darktable.wait()
    for lock in (library + ".lock", data + ".lock"):
        if os.path.exists(lock):
            raise HarnessError("darktable left %s behind: it did not end cleanly" % lock)
    check_intact(library)
    done, seen = imported(read_only)
    if not done:
        raise HarnessError("library.db lacks what its copy showed once darktable ended: " + seen)
    return library


def darktable_shown(c, path):
    """darktable's image id of `path`, and the EXIF orientation it shows the photo in: the last flip
    entry of the history in use (-1 being the file's own orientation), else the file's own."""
    folder, name = os.path.split(path)
    imgid, end, stored = c.execute(
        "SELECT i.id, i.history_end, i.orientation FROM images i JOIN film_rolls f ON f.id = i.film_id "
        "WHERE f.folder = ? AND i.filename = ?", (folder, name)).fetchone()
    row = c.execute("SELECT op_params FROM history WHERE imgid = ? AND operation = 'flip' AND enabled = 1 "
                    "AND num < ? ORDER BY num DESC LIMIT 1", (imgid, end)).fetchone()
    exif_of = {v: k for k, v in DT_FROM_EXIF.items()}
    bits = struct.unpack("<i", row[0])[0] if row else -1
    return imgid, exif_of[stored if bits == -1 else bits]


# A turn as the lighttable's "selected image[s]" module gives it: its rotate buttons.
DT_BUTTONS = {6: ["rotate selected images 90 degrees CW"], 8: ["rotate selected images 90 degrees CCW"],
              3: ["rotate selected images 90 degrees CW"] * 2}


def darktable_turn(library, cachedir, work, path, turn, log):
    """Turns the photo at `path` by `turn` in darktable itself, as the user would: the photo
    selected in the lighttable (through darktable's Lua API, started with the program), then the
    rotate button of the selected-images module pressed through the accessibility bus. darktable
    writes a flip entry into the history itself; that is waited for, then darktable quits."""
    configdir = os.path.dirname(library)
    with read_only(library) as c:
        _, shown = darktable_shown(c, path)
    want = photo_set.compose(shown, turn)
    selected, quit_flag = os.path.join(work, "darktable.selected"), os.path.join(work, "darktable.quit")
    for flag in (selected, quit_flag):
        if os.path.exists(flag):
            os.remove(flag)
    lua = ('local dt = require "darktable"; dt.control.dispatch(function() '
           'for _, image in ipairs(dt.database) do if image.path .. "/" .. image.filename == "%s" then '
           'dt.gui.selection({image}); io.open("%s", "w"):close() end end; '
           'while not io.open("%s") do dt.control.sleep(100) end; '
           'dt.gui.action("global/quit", 0, "", "", 1.0) end)' % (path, selected, quit_flag))
    with open(log, "a") as out:
        darktable = subprocess.Popen(["darktable", "--library", library, "--configdir", configdir, "--cachedir",
                                      cachedir, "--disable-opencl", "--luacmd", lua],
                                     stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for("darktable selecting %s" % path, lambda: (os.path.exists(selected), "not selected"),
                 process=darktable, log=log)
        ui = Accessible("darktable", darktable, log)
        for description in DT_BUTTONS[turn]:
            button = wait_for('button "%s"' % description,
                              lambda: (next((n for n in ui.walk(ui.application()) if n.getRoleName() == "push button"
                                             and n.description == description), None), "not shown")
                              if ui.application() else (None, "no application"), process=darktable, log=log)
            ui.do(button, "click")

        def turned(look=snapshot):
            with look(library) as c:
                _, now = darktable_shown(c, path)
            return now == want, "shown in orientation %d, not %d" % (now, want)
        wait_for("darktable's flip entry for %s" % path, turned, process=darktable, log=log)
        open(quit_flag, "w").close()
        stop(darktable, "darktable", signal_number=None)
    finally:
        if darktable.poll() is None:
            darktable.kill()
            darktable.wait()
    check_intact(library)
    done, seen = turned(read_only)
    if not done:
        raise HarnessError("library.db lacks the turn once darktable ended: " + seen)
