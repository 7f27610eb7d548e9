# Scenarios of gallery-export-gtk's window, each driven only through the accessibility tree
# against its own gallery-service on loopback (atspi_driver.py). One scenario a run:
#
#   export          the sample photos (four orientations, captions, ratings) with one caption and
#                   one rating edited in the window, a new album, favorites from four stars, a wrong
#                   password first (the alert, the sheet stays); the album read back from the
#                   service: every photo upright, the captions and favorites as the window said;
#                   screenshots of the main window, the account sheet and the alert
#   new-account     the new-account sheet's checks (a bad address, two passwords that differ, the
#                   terms not accepted): each its alert, the sheet stays, nothing reaches the
#                   service; then the account is made and the export goes through
#   stop            Stop while an upload is under way (the service holds its reply): the export
#                   ends at once without an alert, and a second Export sends everything; the
#                   progress sheet's screenshot
#   expired-session the session expires in the middle of the batch: the window signs in again and
#                   the album gets every photo once
#   existing-album  an album made beforehand (by gallery-export) picked from the gallery popup
#                   receives the photos
#   responsive      while the service holds the sign-in's reply, the window answers accessibility
#                   queries (it is not frozen in the wait)
#   cancel-while-waiting  the account sheet's Cancel while the service holds the sign-in's reply:
#                   the wait ends at once, nothing is sent, the window can export again
#   walk-while-sheet-goes  the whole tree walked again and again (and the last window counted
#                   asked for between walks) while the account sheet goes and the gallery popup
#                   is refilled: the window answers and stays up. Run it many times in parallel
#                   to look for a rare crash (docs/window-tests.md)
#
# Usage (on an X server and a session bus): window_scenarios.py SCENARIO BIN_DIR WORK_DIR
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_driver as d  # noqa: E402

EMAIL, PASSWORD = "ann@example.com", "right-password"
SIGN_IN_SHEET = "Sign in to your gallery account"
NEW_ACCOUNT_SHEET = "Create a gallery account"
SAMPLE_CAPTIONS = ["Stored upright (orientation 1)", "Stored upside down (orientation 3)",
                   "Stored turned left (orientation 6)", "Stored turned right (orientation 8)"]


def begin(s, *service_options):
    """The sample photos, an account, the service and the window; answers the main window."""
    photos = s.samples()
    s.add_account(EMAIL, PASSWORD)
    s.start_service(*service_options)
    return s.start_window(photos)


def panel(s, album="From the window", existing_account=True):
    """The usual choices: a new album by that name, no browser at the end, the existing account."""
    if album is not None:
        s.type_into(s.need("text", "Album name"), album)
    s.set_checked(s.need("check box", "Open the album in my browser when done"), False)
    if existing_account:
        s.set_checked(s.need("check box", "Use my existing account"), True)


def sign_in(s, password=PASSWORD):
    """Answers the account sheet; answers the sheet."""
    sheet = s.dialog(SIGN_IN_SHEET)
    s.type_into(s.entry("E-mail address", sheet), EMAIL)
    s.type_into(s.entry("Password (6 to 15 characters)", sheet), password)
    s.press(s.need("push button", "Sign In", sheet))
    return sheet


def export(s):
    s.press(s.need("push button", "Export"))


def uploads(s):
    return [r for r in s.requests() if r["action"] == "upload_photo"]


def scenario_export(s):
    frame = begin(s)
    main_size = d.size_of(frame)
    s.type_into(s.need("text", "Caption of 3-turned-left.jpg"), "Edited in the window")
    rating = s.need("spin button", "Rating of 4-turned-right.jpg")
    rating.queryValue().currentValue = 4.0
    s.wait_for("rating 4", lambda: rating.queryValue().currentValue == 4.0)
    panel(s)
    s.set_checked(s.need("check box", "Mark well-rated pictures as favorites"), True)
    # The minimum rating: the fourth cell of the ranking row.
    stars = [n for n in d.walk(frame) if n.getRoleName() in ("check box", "radio button") and n.name == "4 stars"]
    s.check(stars, "no ranking cell named 4 stars")
    s.press(stars[0])
    s.wait_for("four stars chosen", lambda: d.checked(stars[0]))
    export(s)

    # A wrong password first: the alert, and the sheet stays up for another try.
    sheet = sign_in(s, "wrong-password")
    sheet_size = d.size_of(sheet)
    alert = d.dialog_of(s.need("push button", "OK"))
    alert_size = d.size_of(alert)
    s.alert("password is not correct")
    sheet = s.dialog(SIGN_IN_SHEET)
    s.type_into(s.entry("Password (6 to 15 characters)", sheet), PASSWORD)
    s.press(s.need("push button", "Sign In", sheet))

    sent, selected, album = s.status()
    s.check((sent, selected) == (4, 4) and album, "the window says %d of %d (%s)" % (sent, selected, album))
    captions, favorites, full = s.album(album)
    expected = sorted(SAMPLE_CAPTIONS[:2] + ["Edited in the window", SAMPLE_CAPTIONS[3]])
    s.check(captions == expected, "album captions %r, expected %r" % (captions, expected))
    # Ratings: 5 (file), 4 (XMP), 2 (file), 4 (edited in the window); favorites from four stars.
    s.check(favorites == sorted([SAMPLE_CAPTIONS[0], SAMPLE_CAPTIONS[1], SAMPLE_CAPTIONS[3]]),
            "album favorites %r" % favorites)
    s.check(len(full) == 4, "expected four full-size links, got %d" % len(full))
    s.check_upright(full)

    s.check(main_size[0] >= 400 and main_size[1] >= 300, "the main window is only %dx%d" % main_size)
    s.screenshot("main-window", main_size)
    s.screenshot("myExistingAccountSheet", sheet_size)
    s.screenshot("alert-1", alert_size)
    return "album %s" % album


# Entries of the new-account sheet that its checks refuse, each with what its alert says.
NEW_ACCOUNT_REFUSED = [
    # address, password, again, first name, terms accepted, the alert says
    ("bea.example.com", "secret99", "secret99", "Bea", True, "e-mail address is not valid"),
    ("bea@example.com", "secret99", "secret98", "Bea", True, "two passwords are not the same"),
    ("bea@example.com", "secret99", "secret99", "Bea", False, "agree to them"),
]


def fill_new_account(s, sheet, address, password, again, name, terms):
    s.type_into(s.entry("E-mail address", sheet), address)
    s.type_into(s.entry("Password (6 to 15 characters)", sheet), password)
    s.type_into(s.entry("Password again", sheet), again)
    s.type_into(s.entry("First name", sheet), name)
    s.set_checked(s.need("check box", "I agree to the terms of service", sheet), terms)


def scenario_new_account(s):
    begin(s)
    panel(s, existing_account=False)
    s.set_checked(s.need("check box", "Create a new account"), True)
    export(s)
    sheet_size = d.size_of(s.dialog(NEW_ACCOUNT_SHEET))
    alert_sizes = []
    for address, password, again, name, terms, says in NEW_ACCOUNT_REFUSED:
        sheet = s.dialog(NEW_ACCOUNT_SHEET)
        fill_new_account(s, sheet, address, password, again, name, terms)
        s.press(s.need("push button", "Create Account", sheet))
        alert_sizes.append(d.size_of(d.dialog_of(s.need("push button", "OK"))))
        s.alert(says)
        s.dialog(NEW_ACCOUNT_SHEET)
        asked = [a for a in s.actions() if a in ("anonymous_login", "create_accounts")]
        s.check(not asked, "%r was sent to the service although the sheet refused it (%s)" % (address, asked))
    sheet = s.dialog(NEW_ACCOUNT_SHEET)
    fill_new_account(s, sheet, "bea@example.com", "secret99", "secret99", "Bea", True)
    s.press(s.need("push button", "Create Account", sheet))
    sent, selected, album = s.status()
    s.check((sent, selected) == (4, 4) and album, "the window says %d of %d (%s)" % (sent, selected, album))
    actions = s.actions()
    s.check("create_accounts" in actions, "no account was created: %r" % actions)
    captions, _, _ = s.album(album)
    s.check(captions == sorted(SAMPLE_CAPTIONS), "album captions %r" % captions)
    # The panel names the account made.
    s.check(s.find("label", "bea@example.com") is not None, "the panel does not show the new account")
    s.screenshot("myNewAccountSheet", sheet_size)
    for i, size in enumerate(alert_sizes):
        s.screenshot("alert-%d" % (i + 1), size)
    return "account made after %d refusals, album %s" % (len(NEW_ACCOUNT_REFUSED), album)


def scenario_stop(s):
    begin(s)
    # The first upload's reply is held far longer than the test waits: only Stop ends it.
    s.script({"family": "upload", "action": "upload_photo", "delay_ms": 600000})
    panel(s)
    export(s)
    sign_in(s)
    stop = s.need("push button", "Stop")
    sheet = d.dialog_of(stop)
    s.wait_for("the first upload at the service", lambda: uploads(s))
    s.need("label", "Exporting 1 of 4", under=sheet, partial=True)
    sheet_size = d.size_of(sheet)
    s.screenshot("myProgressSheet", sheet_size)
    s.press(stop)
    sent, selected, album = s.status()
    s.check((sent, selected) == (0, 4), "after Stop the window says %d of %d" % (sent, selected))
    s.gone("push button", "Stop")
    s.check(s.find("push button", "OK") is None, "an alert came up after Stop")
    s.check(len(uploads(s)) == 1, "the export went on sending after Stop")
    export_button = s.need("push button", "Export")
    s.wait_for("Export enabled again", lambda: d.sensitive(export_button))

    # The window is ready for the next export, which sends everything.
    s.type_into(s.need("text", "Album name"), "After the stop")
    export(s)
    status = s.wait_for("the second export's end",
                        lambda: (lambda n: n.startswith("Exported 4 of 4") and n)(
                            s.find("label", "Exported ", partial=True).name))
    album = re.search(r"(http://\S+)$", status)
    s.check(album is not None, "the second export's status %r has no album" % status)
    captions, _, _ = s.album(album.group(1))
    s.check(captions == sorted(SAMPLE_CAPTIONS), "album captions %r" % captions)
    return "stopped, then %s" % album.group(1)


def scenario_expired_session(s):
    begin(s)
    # The second upload is held a moment at the service: long enough for the test to expire its
    # session first, which the service then finds when it carries the upload out.
    s.script({"family": "upload", "action": "upload_photo", "skip": 1, "delay_ms": 5000})
    panel(s)
    export(s)
    sign_in(s)
    second = s.wait_for("the second upload at the service", lambda: (lambda u: len(u) >= 2 and u[1])(uploads(s)))
    session = re.search(rb"<sessionid>([^<]+)</sessionid>", second["body"])
    s.check(session is not None, "the upload names no session")
    s.check(s.expire_sessions(session.group(1).decode()) == 1, "the session was not expired")
    sent, selected, album = s.status()
    s.check((sent, selected) == (4, 4) and album, "the window says %d of %d (%s)" % (sent, selected, album))
    after = [r["action"] for r in s.requests() if r["seq"] > second["seq"]]
    s.check("lumza_login" in after and "upload_photo" in after[after.index("lumza_login"):],
            "no new sign-in before the rest of the batch: %r" % after)
    captions, _, full = s.album(album)
    s.check(captions == sorted(SAMPLE_CAPTIONS), "album captions %r (each photo once)" % captions)
    s.check_upright(full)
    return "signed in again, album %s" % album


def make_albums(s):
    """Two albums of the account made beforehand by the terminal host, one photo each: title ->
    (address, caption of its photo)."""
    cli_home = s.path("cli-home")
    env = dict(s.env, HOME=cli_home, XDG_CONFIG_HOME=cli_home + "/config", XDG_STATE_HOME=cli_home + "/state",
               XDG_DATA_HOME=cli_home + "/share", XDG_CACHE_HOME=cli_home + "/cache")
    made = {}
    for title, photo in (("Holiday", 0), ("Archive", 1)):
        run = subprocess.run([os.path.join(s.bin, "gallery-export"), "--locator", s.locator, "--account", EMAIL,
                              "--password-stdin", "--no-remember-password", "--album", title, "--no-view", "--yes",
                              "--quiet", s.path("photos/" + ["1-upright.jpg", "2-upside-down.jpg"][photo])],
                             input=PASSWORD + "\n", env=env, capture_output=True, text=True, timeout=120)
        s.check(run.returncode == 0 and run.stdout.strip(), "gallery-export could not make %s: %s" % (title, run.stderr))
        made[title] = (run.stdout.strip().splitlines()[-1], SAMPLE_CAPTIONS[photo])
    return made


def scenario_existing_album(s):
    begin(s)
    made = make_albums(s)
    panel(s, album=None)
    # Picking the gallery-album row signs in (the sheet) and reads the album list into the popup;
    # the whole tree is walked meanwhile, as a screen reader does.
    s.press(s.need("check box", "Existing gallery album"))
    sign_in(s)
    s.gone("dialog", SIGN_IN_SHEET)
    row = s.need("check box", "Existing gallery album")
    s.wait_for("the gallery-album row chosen", lambda: d.checked(row))
    combo = s.wait_for("the gallery popup", lambda: (s.find_all("combo box") or [None])[0])
    # The album the popup does not show yet is the one chosen.
    shown = s.wait_for("an album in the popup", lambda: (lambda t: t in made and t)(s.shown_in(combo)))
    chosen = "Archive" if shown == "Holiday" else "Holiday"
    s.choose(combo, chosen)
    export(s)
    sent, selected, album = s.status()
    s.check((sent, selected) == (4, 4) and album, "the window says %d of %d (%s)" % (sent, selected, album))
    address, first = made[chosen]
    s.check(album.rstrip("/").split("/")[-1] == address.rstrip("/").split("/")[-1],
            "the photos went to %s, not to the chosen album %s" % (album, address))
    captions, _, _ = s.album(address)
    s.check(captions == sorted(SAMPLE_CAPTIONS + [first]), "the chosen album holds %r" % captions)
    other, _, _ = s.album(made[shown][0])
    s.check(len(other) == 1, "the album not chosen holds %r" % other)
    return "%s chosen from the popup, album %s" % (chosen, address)


# Whole-tree walks after the popup shows its albums, so the walks outlast the sheet's teardown.
WALKS_AFTER = 10
# Requests for the last window counted, between two walks.
ASKS_PER_WALK = 40


def scenario_walk_while_sheet_goes(s):
    """A screen reader's walk of the whole tree, again and again, while the account sheet goes
    away and the gallery popup is refilled from the album list: the window answers every walk
    and stays up."""
    begin(s)
    made = make_albums(s)
    panel(s, album=None)
    s.press(s.need("check box", "Existing gallery album"))
    sign_in(s)
    walks = 0
    after = 0
    while after < WALKS_AFTER:
        app = s.wait_for("the window on the accessibility bus", s.application)
        try:
            # The windows counted, then the last of them asked for again and again, as a walk does
            # once it is through the ones before it: the sheet may go in between.
            counted = app.childCount
            for _ in range(ASKS_PER_WALK):
                app.clear_cache()
                app.getChildAtIndex(counted - 1)
            nodes = list(d.walk(app))
        except Exception:  # an object that went away while it was walked: walk again
            nodes = []
        walks += 1
        s.check(s.window.poll() is None, "gallery-export-gtk ended (%s) during walk %d of the tree"
                % (s.window.returncode, walks))
        try:
            combos = [n for n in nodes if n.getRoleName() == "combo box"]
            sheet_gone = not any(n.getRoleName() == "dialog" and n.name == SIGN_IN_SHEET and d.showing(n)
                                 for n in nodes)
            filled = sheet_gone and combos and s.shown_in(combos[0]) in made
        except Exception:
            filled = False
        if filled:
            after += 1
        s.check(walks < 2000, "the sheet did not go or the popup was not filled in %d walks" % walks)
    s.check(s.window.poll() is None, "gallery-export-gtk ended after the walks")
    return "%d walks of the whole tree while the sheet went and the popup was refilled" % walks


# How long the service holds the sign-in's reply, and how soon each query must be answered meanwhile.
SIGN_IN_HELD_MS = 10000
ANSWER_BOUND_S = 2.0


def scenario_responsive(s):
    begin(s)
    s.script({"family": "login", "action": "lumza_login", "delay_ms": SIGN_IN_HELD_MS})
    panel(s)
    export(s)
    sheet = s.dialog(SIGN_IN_SHEET)
    s.type_into(s.entry("E-mail address", sheet), EMAIL)
    s.type_into(s.entry("Password (6 to 15 characters)", sheet), PASSWORD)
    sign_in_button = s.need("push button", "Sign In", sheet)
    export_button = s.need("push button", "Export")
    s.press(sign_in_button)
    s.wait_for("the sign-in at the service", lambda: "lumza_login" in s.actions())
    held_from = time.monotonic()
    answers = []
    for i in range(20):
        node, name = (export_button, "Export") if i % 2 else (sign_in_button, "Sign In")
        asked = time.monotonic()
        try:
            node.clear_cache()  # the name is asked of the window, not of the bindings' cache
            answer = node.name
        except Exception as e:
            s.fail("the window did not answer during the sign-in's wait: %s" % e)
        answers.append(time.monotonic() - asked)
        s.check(answer == name, "the window answered %r for %r" % (answer, name))
    waited = time.monotonic() - held_from
    slowest = max(answers)
    s.check(slowest < ANSWER_BOUND_S, "a query took %.1f s during the sign-in's wait" % slowest)
    s.check(waited * 1000 < SIGN_IN_HELD_MS - 2000,
            "the answers took %.1f s, so they may have come after the sign-in's reply" % waited)
    s.check(s.find("dialog", SIGN_IN_SHEET) is not None, "the sheet went before the sign-in's reply")
    sent, selected, _ = s.status()
    s.check((sent, selected) == (4, 4), "the window says %d of %d" % (sent, selected))
    return "20 answers during the sign-in's wait, the slowest in %.0f ms" % (slowest * 1000)


def scenario_cancel_while_waiting(s):
    """The account sheet cancelled while the exporter waits for the sign-in's reply: the wait ends at
    once, with the reply still held and nothing sent, the window stays and can export again."""
    begin(s)
    s.script({"family": "login", "action": "lumza_login", "delay_ms": SIGN_IN_HELD_MS})
    panel(s)
    export(s)
    sheet = s.dialog(SIGN_IN_SHEET)
    s.type_into(s.entry("E-mail address", sheet), EMAIL)
    s.type_into(s.entry("Password (6 to 15 characters)", sheet), PASSWORD)
    s.press(s.need("push button", "Sign In", sheet))
    s.wait_for("the sign-in at the service", lambda: "lumza_login" in s.actions())
    held_from = time.monotonic()
    s.press(s.need("push button", "Cancel", sheet))
    s.wait_for("the sheet to go", lambda: s.find("dialog", SIGN_IN_SHEET) is None)
    s.wait_for("the Export button back", lambda: d.sensitive(s.need("push button", "Export")))
    waited = time.monotonic() - held_from
    s.check(waited * 1000 < SIGN_IN_HELD_MS - 2000,
            "the sheet went %.1f s after Cancel, so the sign-in's reply was waited for" % waited)
    s.check(not uploads(s), "something was uploaded after the sheet was cancelled")
    s.check(s.window.poll() is None, "gallery-export-gtk ended after the sheet was cancelled")
    return "the sheet went %.1f s after Cancel, with the sign-in's reply still held" % waited


SCENARIOS = {
    "export": scenario_export,
    "new-account": scenario_new_account,
    "stop": scenario_stop,
    "expired-session": scenario_expired_session,
    "existing-album": scenario_existing_album,
    "responsive": scenario_responsive,
    "cancel-while-waiting": scenario_cancel_while_waiting,
    "walk-while-sheet-goes": scenario_walk_while_sheet_goes,
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in SCENARIOS:
        sys.exit("usage: window_scenarios.py {%s} BIN_DIR WORK_DIR" % ",".join(SCENARIOS))
    name, bin_dir, work = sys.argv[1:]
    try:
        s = d.Session(bin_dir, work)
        said = SCENARIOS[name](s)
    except d.Failure:
        sys.exit(1)
    s.close()
    print("ok: %s: %s (screenshots in %s)" % (name, said, s.shots))


if __name__ == "__main__":
    main()
