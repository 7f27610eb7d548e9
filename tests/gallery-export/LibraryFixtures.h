// Photo-manager libraries for the tests, made by code with the schema the real programs write:
// Shotwell 0.30.17's photo.db (schema 20) and darktable 4.2.1's library.db (schema 37) and data.db
// (schema 9), as dumped (sqlite3 .schema) from libraries those programs made under xvfb-run; only
// the tables the readers use.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "nifexif.h"
#include "support/JpegOrientation.h"

namespace ovtest {

// Shotwell 0.30.17 (schema 20), the tables read.
inline constexpr const char* kShotwellSchema = R"(
CREATE TABLE VersionTable (id INTEGER PRIMARY KEY, schema_version INTEGER, app_version TEXT, user_data TEXT NULL);
CREATE TABLE PhotoTable (id INTEGER PRIMARY KEY, filename TEXT UNIQUE NOT NULL, width INTEGER, height INTEGER, filesize INTEGER, timestamp INTEGER, exposure_time INTEGER, orientation INTEGER, original_orientation INTEGER, import_id INTEGER, event_id INTEGER, transformations TEXT, md5 TEXT, thumbnail_md5 TEXT, exif_md5 TEXT, time_created INTEGER, flags INTEGER DEFAULT 0, rating INTEGER DEFAULT 0, file_format INTEGER DEFAULT 0, title TEXT, backlinks TEXT, time_reimported INTEGER, editable_id INTEGER DEFAULT -1, metadata_dirty INTEGER DEFAULT 0, developer TEXT, develop_shotwell_id INTEGER DEFAULT -1, develop_camera_id INTEGER DEFAULT -1, develop_embedded_id INTEGER DEFAULT -1, comment TEXT);
CREATE INDEX PhotoEventIDIndex ON PhotoTable (event_id);
CREATE TABLE EventTable (id INTEGER PRIMARY KEY, name TEXT, primary_photo_id INTEGER, time_created INTEGER,primary_source_id TEXT,comment TEXT);
CREATE TABLE TagTable (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, photo_id_list TEXT, time_created INTEGER);
CREATE TABLE VideoTable (id INTEGER PRIMARY KEY, filename TEXT UNIQUE NOT NULL, width INTEGER, height INTEGER, clip_duration REAL, is_interpretable INTEGER, filesize INTEGER, timestamp INTEGER, exposure_time INTEGER, import_id INTEGER, event_id INTEGER, md5 TEXT, time_created INTEGER, rating INTEGER DEFAULT 0, title TEXT, backlinks TEXT, time_reimported INTEGER, flags INTEGER DEFAULT 0, comment TEXT );
)";

// darktable 4.2.1 (library schema 37, data schema 9), the tables read.
inline constexpr const char* kDarktableSchema = R"(
CREATE TABLE db_info (key VARCHAR PRIMARY KEY, value VARCHAR);
CREATE TABLE film_rolls (id INTEGER PRIMARY KEY, access_timestamp INTEGER, folder VARCHAR(1024) NOT NULL);
CREATE TABLE images (id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER, film_id INTEGER, width INTEGER, height INTEGER, filename VARCHAR, maker VARCHAR, model VARCHAR, lens VARCHAR, exposure REAL, aperture REAL, iso REAL, focal_length REAL, focus_distance REAL, datetime_taken INTEGER, flags INTEGER, output_width INTEGER, output_height INTEGER, crop REAL, raw_parameters INTEGER, raw_denoise_threshold REAL, raw_auto_bright_threshold REAL, raw_black INTEGER, raw_maximum INTEGER, license VARCHAR, sha1sum CHAR(40), orientation INTEGER, histogram BLOB, lightmap BLOB, longitude REAL, latitude REAL, altitude REAL, color_matrix BLOB, colorspace INTEGER, version INTEGER, max_version INTEGER, write_timestamp INTEGER, history_end INTEGER, position INTEGER, aspect_ratio REAL, exposure_bias REAL, import_timestamp INTEGER DEFAULT -1, change_timestamp INTEGER DEFAULT -1, export_timestamp INTEGER DEFAULT -1, print_timestamp INTEGER DEFAULT -1, FOREIGN KEY(film_id) REFERENCES film_rolls(id) ON DELETE CASCADE ON UPDATE CASCADE, FOREIGN KEY(group_id) REFERENCES images(id) ON DELETE RESTRICT ON UPDATE CASCADE);
CREATE TABLE history (imgid INTEGER, num INTEGER, module INTEGER, operation VARCHAR(256), op_params BLOB, enabled INTEGER, blendop_params BLOB, blendop_version INTEGER, multi_priority INTEGER, multi_name VARCHAR(256), FOREIGN KEY(imgid) REFERENCES images(id) ON UPDATE CASCADE ON DELETE CASCADE);
CREATE TABLE tagged_images (imgid INTEGER, tagid INTEGER, position INTEGER, PRIMARY KEY (imgid, tagid),FOREIGN KEY(imgid) REFERENCES images(id) ON UPDATE CASCADE ON DELETE CASCADE);
CREATE TABLE meta_data (id INTEGER, key INTEGER, value VARCHAR);
CREATE UNIQUE INDEX metadata_index ON meta_data (id, key, value);
)";
// The tags live in a file of their own, apart from the library: the darktable test runs this text
// on data.db and kDarktableSchema on library.db. Both texts create a db_info table, so running the
// two on one file would fail at the second CREATE. This one also stores its version row, while a
// test using kDarktableSchema inserts the library's version itself. A tagged_images row points
// here by number across the files: (1, 1, 0) in library.db puts image 1 under the tag with id 1,
// 'town'. No foreign key covers that link, so the fixture has to keep the ids matching.
inline constexpr const char* kDarktableDataSchema = R"(
CREATE TABLE db_info (key VARCHAR PRIMARY KEY, value VARCHAR);
CREATE TABLE tags (id INTEGER PRIMARY KEY, name VARCHAR, synonyms VARCHAR, flags INTEGER);
CREATE UNIQUE INDEX tags_name_idx ON tags (name);
INSERT INTO db_info VALUES ('version', '9');
)";

// Runs `sql` on the database file (created when missing).
inline void execSql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  // Opening creates a missing file but not its folder, so callers create the directories first. A
  // failed ASSERT returns from this helper only, and the calling test carries on; the macro also
  // requires the function to return void.
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* message = nullptr;
  // One call runs all the statements in the string, in order, and stops at the first that fails.
  // Without a BEGIN in the text each statement commits by itself, so those before the failure stay
  // in the file. The schemas have no IF NOT EXISTS: run them once per file, then pass only the
  // changes, as the Shotwell test does with its later INSERT and UPDATE.
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
  // EXPECT rather than ASSERT, so that a failed statement still reaches the free and the close
  // below. The message is null when SQLite has no error text to give.
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
  // The text was allocated by SQLite and must go back through its own free, which accepts null.
  sqlite3_free(message);
  sqlite3_close(handle);
}

}  // namespace ovtest
