"""Makes a library with the real photo manager (the photographs of photo_set, turned as
export_test turns them) and prints the `gallery-export --library` source naming it. scripts/bench
uses it to take the schema the real program wrote.

Usage (inside run.sh): make_library.py shotwell|darktable BIN_DIR WORK_DIR CORPUS_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import managers  # noqa: E402
import photo_set  # noqa: E402

manager, bin_dir, work, corpus = sys.argv[1:5]
pictures = os.path.join(os.environ["HOME"], "Pictures")
manifest = photo_set.make(bin_dir, pictures, corpus)
try:
    if manager == "shotwell":
        datadir = os.path.join(work, "shotwell")
        log = os.path.join(work, "shotwell.log")
        managers.make_shotwell(manifest, pictures, datadir, log)
        bus = managers.start_accessibility_bus()
        try:
            managers.shotwell_turn(datadir, {m["path"]: (m["turn"], m["title"].split()[-1])
                                             for m in manifest if m.get("turn", 1) != 1}, log)
        finally:
            bus.terminate()
        print("shotwell:" + datadir)
    elif manager == "darktable":
        library = managers.make_darktable(manifest, [os.path.join(pictures, "sea"), os.path.join(pictures, "forest")],
                                          os.path.join(work, "darktable"), os.path.join(work, "darktable-cache"),
                                          work, os.path.join(work, "darktable.log"))
        print("darktable:" + library)
    else:
        sys.exit("unknown manager " + manager)
except managers.HarnessError as e:
    sys.exit("FAILED: " + str(e))
