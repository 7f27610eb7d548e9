"""Makes a large photo-manager library from a small one the real program wrote: the same database
file (its schema, indexes and version rows exactly as the program made them), its rows replaced by
N photos copied from one the program wrote, spread over events or film rolls of 500 and over 20
tags, with titles, comments or descriptions, ratings and, on every seventh photo, a turn; one more
tag, "Everything", holds every photo. The photos' files do not exist: the benchmark lists and hands
over the items without looking at them.

Usage: make_big_library.py shotwell DATADIR OUT_DATADIR N
       make_big_library.py darktable LIBRARY.db OUT_FOLDER N     (data.db beside LIBRARY.db)
"""
import os
import shutil
import sqlite3
import sys

PER_GROUP = 500
TAGS = 20


def counting(n):
    """A recursive CTE of i = 0 .. n-1."""
    return "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < %d) " % n


def shotwell(datadir, out, n):
    db = os.path.join(out, "data", "photo.db")
    os.makedirs(os.path.dirname(db), exist_ok=True)
    shutil.copyfile(os.path.join(datadir, "data", "photo.db"), db)
    c = sqlite3.connect(db)
    (template,) = c.execute("SELECT MIN(id) FROM PhotoTable WHERE file_format = 0").fetchone()
    columns = [r[1] for r in c.execute("PRAGMA table_info(PhotoTable)")]
    made = {
        "id": "c.i + 1",
        "filename": "printf('/photos/event%03d/img%06d.jpg', c.i / {g}, c.i)".format(g=PER_GROUP),
        "exposure_time": "1700000000 + c.i * 60",
        "orientation": "CASE WHEN c.i % 7 = 0 THEN 6 ELSE t.original_orientation END",
        "event_id": "c.i / %d + 1" % PER_GROUP,
        "rating": "c.i % 6",
        "title": "printf('Photo %d', c.i)",
        "comment": "printf('Comment on photo %d', c.i)",
        "md5": "printf('%032x', c.i)",
    }
    select = ", ".join(made.get(col, "t." + col) for col in columns)
    c.execute("CREATE TEMP TABLE template AS SELECT * FROM PhotoTable WHERE id = ?", (template,))
    for table in ("PhotoTable", "VideoTable", "BackingPhotoTable", "EventTable", "TagTable"):
        c.execute("DELETE FROM " + table)
    c.execute("INSERT INTO PhotoTable (%s) %s SELECT %s FROM c, temp.template t"
              % (", ".join(columns), counting(n), select))
    events = (n + PER_GROUP - 1) // PER_GROUP
    # Every second event named by the user, the others shown by their date.
    c.execute("INSERT INTO EventTable (id, name, primary_photo_id, time_created, primary_source_id, comment) "
              + counting(events)
              + "SELECT c.i + 1, CASE WHEN c.i % 2 = 0 THEN printf('Event %d', c.i) END, c.i * {g} + 1, "
                "1700000000, printf('thumb%016x', c.i * {g} + 1), NULL FROM c".format(g=PER_GROUP))
    c.execute("INSERT INTO TagTable (name, photo_id_list, time_created) SELECT 'Everything', "
              "group_concat(printf('thumb%016x', id), ',') || ',', 1700000000 FROM PhotoTable")
    for k in range(TAGS):
        c.execute("INSERT INTO TagTable (name, photo_id_list, time_created) SELECT ?, "
                  "group_concat(printf('thumb%016x', id), ',') || ',', 1700000000 FROM PhotoTable "
                  "WHERE id % {t} = ?".format(t=TAGS), ("Tag %d" % k, k))
    c.commit()
    c.execute("VACUUM")
    c.close()
    return "shotwell:" + out


def darktable(library, out, n):
    os.makedirs(out, exist_ok=True)
    db = os.path.join(out, "library.db")
    shutil.copyfile(library, db)
    shutil.copyfile(os.path.join(os.path.dirname(library), "data.db"), os.path.join(out, "data.db"))
    c = sqlite3.connect(db)
    c.execute("ATTACH DATABASE ? AS data", (os.path.join(out, "data.db"),))
    (template,) = c.execute("SELECT MIN(id) FROM images WHERE filename LIKE '%.jpg'").fetchone()
    (blendop,) = c.execute("SELECT blendop_params FROM history WHERE operation = 'flip' LIMIT 1").fetchone()
    columns = [r[1] for r in c.execute("PRAGMA table_info(images)")]
    made = {
        "id": "c.i + 1",
        "group_id": "c.i + 1",
        "film_id": "c.i / %d + 1" % PER_GROUP,
        "filename": "printf('img%06d.jpg', c.i)",
        "datetime_taken": "63850150800000000 + c.i * 60000000",
        "flags": "(t.flags & ~15) | (c.i % 6)",
        "history_end": "CASE WHEN c.i % 7 = 0 THEN 1 ELSE 0 END",
        "position": "(c.i + 1) << 32",
    }
    select = ", ".join(made.get(col, "t." + col) for col in columns)
    c.execute("CREATE TEMP TABLE template AS SELECT * FROM images WHERE id = ?", (template,))
    for table in ("history", "masks_history", "history_hash", "module_order", "meta_data", "tagged_images",
                  "color_labels", "selected_images", "images", "film_rolls"):
        c.execute("DELETE FROM main." + table)
    c.execute("DELETE FROM data.tags WHERE name NOT LIKE 'darktable|%'")
    rolls = (n + PER_GROUP - 1) // PER_GROUP
    c.execute("INSERT INTO film_rolls (id, access_timestamp, folder) %s SELECT c.i + 1, 1700000000, "
              "printf('/photos/roll%%03d', c.i) FROM c" % counting(rolls))
    c.execute("INSERT INTO images (%s) %s SELECT %s FROM c, temp.template t" % (", ".join(columns), counting(n), select))
    c.execute("INSERT INTO meta_data (id, key, value) SELECT id, 2, printf('Photo %d', id) FROM images")
    c.execute("INSERT INTO meta_data (id, key, value) SELECT id, 3, printf('Description of photo %d', id) FROM images")
    # A turn on every seventh photo: darktable's flip entry (orientation bits 5, turned clockwise).
    c.execute("INSERT INTO history (imgid, num, module, operation, op_params, enabled, blendop_params, "
              "blendop_version, multi_priority, multi_name) SELECT id, 0, 2, 'flip', X'05000000', 1, ?, 11, 0, '' "
              "FROM images WHERE history_end = 1", (blendop,))
    c.execute("INSERT INTO data.tags (name) VALUES ('Everything')")
    c.executemany("INSERT INTO data.tags (name) VALUES (?)", [("Tag %d" % k,) for k in range(TAGS)])
    c.execute("INSERT INTO tagged_images (imgid, tagid, position) SELECT i.id, t.id, i.id << 32 FROM images i, "
              "data.tags t WHERE t.name = 'Everything'")
    c.execute("INSERT INTO tagged_images (imgid, tagid, position) SELECT i.id, t.id, (i.id << 32) + 1 FROM images i "
              "JOIN data.tags t ON t.name = printf('Tag %%d', i.id %% %d)" % TAGS)
    c.commit()
    c.execute("DETACH DATABASE data")
    c.execute("VACUUM")
    c.close()
    return "darktable:" + db


if __name__ == "__main__":
    manager, source, out, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    print({"shotwell": shotwell, "darktable": darktable}[manager](source, out, count))
