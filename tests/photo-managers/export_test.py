"""End to end with a real photo manager: the photographs of photo_set imported by the real program
(managers.py), turned in it, then exported from its library with `gallery-export --library` into
gallery-service on loopback. Checks: the collections the manager shows (--list-collections), every
item of a collection in the album, each picture shown as the manager shows it with orientation 1
(its pixels looked at), captions and favorites from the manager's data, rejected photos left out
and named, the JPEG beside a raw file sent in its place, and, after a photo is turned again in the
manager, a second export into the same album that sends that photo alone.

Usage (inside run.sh): export_test.py shotwell|darktable BIN_DIR WORK_DIR CORPUS_DIR
"""
import atexit
import os
import re
import sqlite3
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import managers  # noqa: E402
import photo_set  # noqa: E402

MANAGER, BIN, WORK, CORPUS = sys.argv[1:5]
EMAIL, PASSWORD = "ann@example.com", "right-password"
procs = []
failures = []


def end_processes():
    for p in procs:
        if p.poll() is None:
            p.terminate()


# The service and the accessibility bus go with the test, however it ends.
atexit.register(end_processes)


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message, file=sys.stderr)


def run(args, what, stdin=None):
    done = subprocess.run(args, input=stdin, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        fail("%s: exit %d\n%s%s" % (what, done.returncode, done.stdout, done.stderr))
    return done


# The photographs and the library, made by the real program.
pictures = os.path.join(os.environ["HOME"], "Pictures")
manifest = photo_set.make(BIN, pictures, CORPUS)
by_name = {m["name"]: m for m in manifest}
try:
    if MANAGER == "shotwell":
        datadir = os.path.join(WORK, "shotwell")
        log = os.path.join(WORK, "shotwell.log")
        library = managers.make_shotwell(manifest, pictures, datadir, log)
        procs.append(managers.start_accessibility_bus())
        managers.shotwell_turn(datadir, {m["path"]: (m["turn"], m["title"].split()[-1])
                                         for m in manifest if m.get("turn", 1) != 1}, log)
        # The first event named by the user, the movie (which has no date of its own) moved into it.
        event = managers.shotwell_rename_event(library, by_name["harbour.jpg"]["path"], "Seaside")
        managers.shotwell_move_to_event(library, by_name["waves.avi"]["path"], event)
        source = "shotwell:" + datadir
        first, forest_tag, raw_collection = "Seaside", "Forest", "Tue Dec 29, 2020"
        collections = {("Seaside", "event", 4), ("Sat Jun 15, 2024", "event", 3), ("Tue Dec 29, 2020", "event", 1),
                       ("Sea", "tag", 3), ("Forest", "tag", 3), ("Birds", "tag", 2), ("Boats", "tag", 1)}
        first_items = {"harbour.jpg", "lighthouse.jpg", "gulls.jpg", "waves.avi"}
        raw_items = {"IMG_1361.jpg"}
        turn_again = lambda path, turn: managers.shotwell_turn(datadir, {path: (turn, "Lighthouse")}, log)  # noqa: E731
    elif MANAGER == "darktable":
        configdir = os.path.join(WORK, "darktable")
        library = managers.make_darktable(manifest, [os.path.join(pictures, "sea"), os.path.join(pictures, "forest")],
                                          configdir, os.path.join(WORK, "darktable-cache"), WORK,
                                          os.path.join(WORK, "darktable.log"))
        source = "darktable:" + library
        first, forest_tag, raw_collection = "sea", "Forest", None
        collections = {("sea", "film roll", 5), ("forest", "film roll", 3),
                       ("Sea", "tag", 3), ("Forest", "tag", 3), ("Birds", "tag", 2), ("Boats", "tag", 1)}
        first_items = {"harbour.jpg", "lighthouse.jpg", "gulls.jpg", "IMG_1361.jpg"}
        raw_items = set()
        procs.append(managers.start_accessibility_bus())
        turn_again = lambda path, turn: managers.darktable_turn(  # noqa: E731
            library, os.path.join(WORK, "darktable-cache"), WORK, path, turn, os.path.join(WORK, "darktable.log"))
    else:
        fail("unknown manager " + MANAGER)
except managers.HarnessError as e:
    fail(str(e))


# The collections as the manager shows them.
listed = run([os.path.join(BIN, "gallery-export"), "--library", source, "--list-collections"], "--list-collections")
seen = {tuple(line.split("\t")) for line in listed.stdout.splitlines()}
seen = {(n, k, int(c)) for n, k, c in seen}
check(seen == collections, "collections %r, expected %r" % (sorted(seen), sorted(collections)))

# gallery-service on loopback, port 0, with an account.
service = os.path.join(BIN, "gallery-service")
data = os.path.join(WORK, "service")
run([service, "add-account", EMAIL, "--password-stdin", "--data", data], "add-account", stdin=PASSWORD + "\n")
service_out = os.path.join(WORK, "service.out")
service_process = subprocess.Popen([service, "--listen", "127.0.0.1:0", "--data", data], stdout=open(service_out, "w"),
                                   stderr=open(os.path.join(WORK, "service.err"), "w"))
procs.append(service_process)


def locator_line():
    text = open(service_out).read()
    m = re.search(r"^locator: (\S+)$", text, re.M)
    return (m.group(1) if m else None), text


try:
    locator = managers.wait_for("service locator line", locator_line, timeout=60, process=service_process)
except managers.HarnessError as e:
    fail(str(e))


def export(collection, *extra):
    done = run([os.path.join(BIN, "gallery-export"), "--library", source, "--collection", collection,
                "--locator", locator, "--account", EMAIL, "--password-stdin", "--no-remember-password",
                "--favorites", "--min-rating", "4", "--no-view", "--yes"] + list(extra),
               "export of " + collection, stdin=PASSWORD + "\n")
    lines = done.stdout.strip().splitlines()  # the album's address, when something went up
    return (lines[-1] if lines else None), done.stderr


def album_photos(address):
    guid = address.rstrip("/").rsplit("/", 1)[-1]
    with sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "gallery.sqlite"), uri=True, timeout=10) as c:
        return c.execute("SELECT p.original_name, p.caption, p.favorite, p.stored_name, p.file_type FROM photos p "
                         "JOIN albums a ON a.id = p.album_id WHERE a.guid = ? ORDER BY p.id", (guid,)).fetchall()


def pixels(path):
    """(width, height, rgb bytes) of a JPEG, decoded by djpeg."""
    ppm = subprocess.run(["djpeg", "-ppm", path], capture_output=True, check=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    return int(m.group(1)), int(m.group(2)), ppm[m.end():]


def orientation_tag(path):
    info = subprocess.run([os.path.join(BIN, "nifexif"), "info", path], capture_output=True, text=True).stdout
    fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
    return fields.get("orientation", "none").split()[0]


def check_shown(name, stored, turn, turned_copy):
    """The uploaded copy of `name` shows the scene as the manager shows it after `turn`, looked at
    as a viewer that follows its orientation tag shows it. A copy the exporter turned
    (`turned_copy`: the manager turned the photo) has orientation 1; a photo the manager shows as
    its own tag does goes up as it is, its tag intact."""
    path = os.path.join(data, "photos", stored)
    tag = orientation_tag(path)
    tag = 1 if tag == "none" else int(tag)
    if turned_copy:
        check(tag == 1, "%s, turned in the manager, arrived with orientation %d, not 1" % (name, tag))
    width, height, rgb = pixels(path)
    shown = (height, width) if tag in (5, 6, 7, 8) else (width, height)
    size, points = photo_set.expected_view(turn)
    check(shown == size, "%s arrived showing %dx%d (orientation %d), the manager shows it %dx%d"
          % ((name,) + shown + (tag,) + size))
    if shown != size:
        return
    back = photo_set.inverse(tag)
    for (u, v), colour in points:
        su, sv = photo_set.show(back, u, v)  # where the viewer takes that point from
        x, y = min(int(su * width), width - 1), min(int(sv * height), height - 1)
        got = rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
        if max(abs(a - b) for a, b in zip(got, colour)) > 40:
            check(False, "%s at (%.2f, %.2f) is %r, expected %r: not turned as the manager shows it"
                  % (name, u, v, tuple(got), colour))


def album_title(address):
    guid = address.rstrip("/").rsplit("/", 1)[-1]
    with sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "gallery.sqlite"), uri=True, timeout=10) as c:
        row = c.execute("SELECT title FROM albums WHERE guid = ?", (guid,)).fetchone()
    return row[0] if row else None


def check_album(address, expected, title):
    # A new album is named after the collection, the name the manager shows.
    check(album_title(address) == title, "album %s is titled %r, not %r" % (address, album_title(address), title))
    rows = album_photos(address)
    names = [r[0] for r in rows]
    check(sorted(names) == sorted(expected), "album %s holds %r, expected %r" % (address, names, sorted(expected)))
    for name, caption, favorite, stored, file_type in rows:
        photo = by_name.get(name)
        if photo is None:
            continue
        if photo.get("movie"):
            continue
        # Shotwell keeps a raw pair as the raw file's photo, with the raw file's metadata (none).
        description = "" if MANAGER == "shotwell" and "raw" in photo else photo["description"]
        check(caption == description, "%s caption %r, expected %r" % (name, caption, description))
        check(bool(favorite) == (photo["rating"] >= 4), "%s favorite %r with rating %d" % (name, favorite, photo["rating"]))
        turn = photo["turn"]
        check_shown(name, stored, turn, turn != 1)
    return rows


address, _ = export(first)
check_album(address, first_items, first)

forest_address, forest_err = export(forest_tag)
check_album(forest_address, {"path.jpg", "pines.jpg"}, forest_tag)
check("blurred.jpg" in forest_err and "rejected" in forest_err,
      "the rejected photo is not named as left out: %s" % forest_err)

if raw_collection:
    raw_address, _ = export(raw_collection)
    check_album(raw_address, raw_items, raw_collection)

# The lighthouse turned again in the manager (the program stopped): a second export into the same
# album sends it alone, shown as the manager shows it now.
try:
    turn_again(by_name["lighthouse.jpg"]["path"], 6)
except managers.HarnessError as e:
    fail(str(e))
again_address, again_err = export(first, "--existing-album", address)
check(again_address == address, "the second export went to %s, not %s" % (again_address, address))
check("%d items already in this album were left out" % (len(first_items) - 1) in again_err,
      "the second export does not say the unchanged items were left out: %s" % again_err)
rows = album_photos(address)
lighthouses = [r for r in rows if r[0] == "lighthouse.jpg"]
check(len(rows) == len(first_items) + 1 and len(lighthouses) == 2,
      "after the second export the album holds %r" % [r[0] for r in rows])
if len(lighthouses) == 2:
    check_shown("lighthouse.jpg (turned again)", lighthouses[1][3], 6, True)

end_processes()
if failures:
    sys.exit(1)
print("ok: %s library made by the real program exported end to end" % MANAGER)
