"""The photographs the photo-manager tests import: generated at test time with the project's own
sample writer (gallery-export-samples) and given their metadata with exiftool, so that the real
programs file them into events, tags and film rolls.

Every picture shows the same upright scene (640 x 480: sky on top, grass below, a yellow sun at the
top left) whatever orientation it is stored in; `expected_view` says which colours a picture
shown with a given turn has at a few points, so an uploaded copy can be checked by its pixels.
"""
import json
import os
import shutil
import subprocess

# EXIF orientation -> how it shows the stored pixels: a function of normalised (u, v) in the stored
# picture giving (u, v) in the shown one, and whether width and height swap.
_SHOW = {
    1: (lambda u, v: (u, v), False),
    2: (lambda u, v: (1 - u, v), False),
    3: (lambda u, v: (1 - u, 1 - v), False),
    4: (lambda u, v: (u, 1 - v), False),
    5: (lambda u, v: (v, u), True),
    6: (lambda u, v: (1 - v, u), True),
    7: (lambda u, v: (1 - v, 1 - u), True),
    8: (lambda u, v: (v, 1 - u), True),
}


def show(orientation, u, v):
    """Where the stored point (u, v) lands when the picture is shown under `orientation`."""
    return _SHOW[orientation][0](u, v)


def compose(first, then):
    """The orientation that shows a picture as `first` and then `then` applied to what it shows."""
    probe = [(0.1, 0.2), (0.7, 0.4)]
    want = [show(then, *show(first, u, v)) for u, v in probe]
    for o in _SHOW:
        if all(abs(a - b) < 1e-9 and abs(c - d) < 1e-9
               for (a, c), (b, d) in zip([show(o, u, v) for u, v in probe], want)):
            return o
    raise AssertionError("no orientation for %d then %d" % (first, then))


def inverse(orientation):
    return next(o for o in _SHOW if compose(orientation, o) == 1)


SKY, GRASS, SUN = (120, 170, 235), (70, 150, 70), (250, 215, 40)
# Points of the upright scene away from the arrow: the sun's centre, the sky at the top right, the
# grass at the bottom left.
SCENE_POINTS = [((0.16, 0.18), SUN), ((0.9, 0.1), SKY), ((0.08, 0.92), GRASS)]
SCENE_SIZE = (640, 480)


def expected_view(turn):
    """The shown size and [((u, v), colour)] of the upright scene after the manager's `turn`."""
    width, height = SCENE_SIZE
    if _SHOW[turn][1]:
        width, height = height, width
    return (width, height), [(show(turn, u, v), colour) for (u, v), colour in SCENE_POINTS]


# The photographs: name, folder (a darktable film roll), stored orientation, date taken, rating
# (-1 rejected), title, description, keywords, and the turn the test gives it in the manager
# afterwards (1: none).
PHOTOS = [
    dict(name="harbour.jpg", folder="sea", orientation=1, date="2024:05:01 09:00:00", rating=5,
         title="Harbour at dawn", description="Boats leaving the harbour", keywords=["Sea", "Boats"], turn=1),
    dict(name="lighthouse.jpg", folder="sea", orientation=6, date="2024:05:01 11:30:00", rating=3,
         title="Lighthouse", description="The lighthouse from the pier", keywords=["Sea"], turn=1),
    dict(name="gulls.jpg", folder="sea", orientation=3, date="2024:05:01 15:00:00", rating=4,
         title="Gulls", description="Gulls over the water", keywords=["Sea", "Birds"], turn=6),
    dict(name="pines.jpg", folder="forest", orientation=8, date="2024:06:15 10:00:00", rating=1,
         title="Pines", description="Pine wood in June", keywords=["Forest"], turn=2),
    dict(name="blurred.jpg", folder="forest", orientation=1, date="2024:06:15 10:05:00", rating=-1,
         title="Blurred", description="Shaken, rejected", keywords=["Forest"], turn=1),
    dict(name="path.jpg", folder="forest", orientation=1, date="2024:06:15 12:00:00", rating=2,
         title="Forest path", description="The path into the wood", keywords=["Forest", "Birds"], turn=8),
]


def _run(args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (args[0], done.returncode, done.stderr, done.stdout))
    return done.stdout


# A raw file with a JPEG of the same name beside it: the corpus's DNG (its picture data cut short,
# which the managers import all the same) and an upright sample JPEG taken at the same moment.
RAW_PAIR = dict(name="IMG_1361.jpg", raw="IMG_1361.dng", folder="sea", orientation=1, date="2020:12:29 14:24:45",
                rating=0, title="Raw pair", description="The JPEG beside the raw file", keywords=[], turn=1)


def make(bin_dir, root, corpus):
    """Writes the photographs under `root` (one folder per film roll) and returns the manifest: a list
    of dicts as in PHOTOS with `path` added (the movie with movie=True, the raw pair's JPEG with `raw`
    the raw file's path). Also writes root/manifest.json."""
    samples = os.path.join(root, ".samples")
    shutil.rmtree(samples, ignore_errors=True)
    os.makedirs(samples)
    made = _run([os.path.join(bin_dir, "gallery-export-samples"), samples]).split()
    by_orientation = {1: "1-upright.jpg", 3: "2-upside-down.jpg", 6: "3-turned-left.jpg", 8: "4-turned-right.jpg"}
    manifest = []
    for photo in PHOTOS + [RAW_PAIR]:
        folder = os.path.join(root, photo["folder"])
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, photo["name"])
        shutil.copyfile(os.path.join(samples, by_orientation[photo["orientation"]]), path)
        # The sample's own EXIF description and rating are taken off: what the managers show
        # comes from the XMP written here (the description twice: darktable reads dc:description,
        # Shotwell 0.30 its comment from acdsee:notes or the EXIF UserComment, which it would show
        # with exiv2's "charset=Ascii" in front).
        args = ["exiftool", "-q", "-overwrite_original", "-EXIF:ImageDescription=", "-EXIF:Rating=",
                "-XMP:Rating=", "-EXIF:DateTimeOriginal=" + photo["date"], "-EXIF:CreateDate=" + photo["date"],
                "-XMP-xmp:Rating=%d" % photo["rating"], "-XMP-dc:Title=" + photo["title"],
                "-XMP-dc:Description=" + photo["description"], "-XMP-acdsee:Notes=" + photo["description"]]
        args += ["-XMP-dc:Subject=" + k for k in photo["keywords"]]
        _run(args + [path])
        entry = dict(photo, path=path)
        if "raw" in photo:
            raw = os.path.join(folder, photo["raw"])
            shutil.copyfile(os.path.join(corpus, "tiff", photo["raw"]), raw)
            os.chmod(raw, 0o644)
            entry["raw"] = raw
        manifest.append(entry)
    movie = next(m for m in made if m.endswith(".avi"))
    movie_path = os.path.join(root, "sea", "waves.avi")
    shutil.copyfile(movie, movie_path)
    manifest.append(dict(name="waves.avi", folder="sea", movie=True, path=movie_path, rating=0, title="", description="", keywords=[], turn=1))
    shutil.rmtree(samples, ignore_errors=True)
    with open(os.path.join(root, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    return manifest
