# How long gallery-export-gtk's window takes to answer an accessibility query (a button's name read
# over AT-SPI, asked of the window itself, not of the bindings' cache) while the exporter waits in
# sync mode for a sign-in that gallery-service holds for a while, and then while a 200 MB movie goes
# up. Each round is one export of that movie from the same window; queries are paced 10 ms apart.
# Prints, as `name: value unit`:
#   window_response_p99_ms         every query of every round (target: at most 50)
#   window_response_max_ms
#   window_response_sync_wait_p99_ms, window_response_upload_p99_ms   the two parts
#   window_response_samples        how many queries were answered
#
# Usage (on an X server and a session bus, see window_response.sh): window_response.py BIN_DIR WORK_DIR ROUNDS
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gallery-export-gtk"))
import atspi_driver as d  # noqa: E402

EMAIL, PASSWORD = "bench@example.com", "bench-password"
MOVIE_BYTES = 200 * 1000 * 1000
SIGN_IN_HELD_MS = 3000
PACE_S = 0.01


def movie(path):
    """A QuickTime file of MOVIE_BYTES (a header, then one media atom of zeros)."""
    with open(path, "wb") as f:
        f.write(b"\x00\x00\x00\x14ftypqt  \x00\x00\x00\x00qt  ")
        f.write((MOVIE_BYTES - 20).to_bytes(4, "big") + b"mdat")
        f.truncate(MOVIE_BYTES)
    return path


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def main():
    bin_dir, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s = d.Session(bin_dir, work, snapshots=False)
    try:
        item = movie(s.path("large.mov"))
        s.add_account(EMAIL, PASSWORD)
        s.start_service("--max-video-size", str(2 * MOVIE_BYTES))
        s.start_window([item])
        s.set_checked(s.need("check box", "Open the album in my browser when done"), False)
        s.set_checked(s.need("check box", "Use my existing account"), True)
        export = s.need("push button", "Export")

        def albums_printed():  # the window prints each export's album address at its end
            return len(open(s.path("app.out")).read().split())
        waits, uploads = [], []
        for r in range(rounds):
            s.script({"family": "login", "action": "lumza_login", "delay_ms": SIGN_IN_HELD_MS})
            s.wait_for("Export enabled", lambda: d.sensitive(export))
            s.type_into(s.need("text", "Album name"), "Responsiveness %d" % (r + 1))
            s.set_checked(s.need("check box", "New album"), True)
            before = max([q["seq"] for q in s.requests(1)] or [0])
            s.press(export)
            if r == 0:  # the first export asks for the password (remembered for the next ones)
                sheet = s.dialog("Sign in to your gallery account")
                s.type_into(s.entry("E-mail address", sheet), EMAIL)
                s.type_into(s.entry("Password (6 to 15 characters)", sheet), PASSWORD)
                s.press(s.need("push button", "Sign In", sheet))
            # (Only the last request is asked for: the ring also holds the large upload's body.)
            s.wait_for("the sign-in at the service", lambda: any(
                q["seq"] > before and q["action"] == "lumza_login" for q in s.requests(1)))
            held_until = time.monotonic() + SIGN_IN_HELD_MS / 1000.0
            while albums_printed() <= r:
                asked = time.monotonic()
                export.clear_cache()
                name = export.name
                answered = time.monotonic()
                if name != "Export":
                    s.fail("the window answered %r" % name)
                (waits if answered < held_until else uploads).append((answered - asked) * 1000.0)
                if s.window.poll() is not None:
                    s.fail("gallery-export-gtk ended")
                time.sleep(PACE_S)
            ended = s.need("label", "Exported ", partial=True)
            if not ended.name.startswith("Exported 1 of 1"):
                s.fail("round %d ended with %r" % (r + 1, ended.name))
        every = waits + uploads
        print("window_response_p99_ms: %.1f ms" % percentile(every, 99))
        print("window_response_max_ms: %.1f ms" % max(every))
        print("window_response_sync_wait_p99_ms: %.1f ms" % percentile(waits, 99))
        print("window_response_upload_p99_ms: %.1f ms" % (percentile(uploads, 99) if uploads else float("nan")))
        print("window_response_samples: %d (%d in the sync-mode wait, %d after it, %d rounds)" %
              (len(every), len(waits), len(uploads), rounds))
    except d.Failure:
        sys.exit(1)
    s.close()


if __name__ == "__main__":
    main()
