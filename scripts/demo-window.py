# scripts/demo --window without a display: drives one export of ITEM... through gallery-export-gtk's
# accessibility tree (as the window tests do, tests/gallery-export-gtk/atspi_driver.py) against
# the demo's gallery-service, and leaves the screenshots of the windows in SHOTS.
# The account's password is the first line of standard input. Prints the album's address.
#   demo-window.py BIN_DIR WORK_DIR SHOTS LOCATOR EMAIL ALBUM ITEM...   (under Xvfb and a private bus)
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gallery-export-gtk"))
import atspi_driver as d  # noqa: E402


def main():
    bin_dir, work, shots, locator, email, album = sys.argv[1:7]
    items = sys.argv[7:]
    password = sys.stdin.readline().rstrip("\n")
    s = d.Session(bin_dir, work)
    s.use_service(locator)
    try:
        s.start_window(items)
        say = lambda text: print("demo: " + text, file=sys.stderr, flush=True)  # noqa: E731
        say("the window is up; choosing the album and the account through the accessibility tree")
        s.type_into(s.need("text", "Album name"), album)
        s.set_checked(s.need("check box", "Open the album in my browser when done"), False)
        s.set_checked(s.need("check box", "Use my existing account"), True)
        s.press(s.need("push button", "Export"))
        sheet = s.dialog("Sign in to your gallery account")
        s.type_into(s.entry("E-mail address", sheet), email)
        s.type_into(s.entry("Password (6 to 15 characters)", sheet), password)
        s.set_checked(s.need("check box", "Remember my password", sheet), False)
        say("signing in as %s" % email)
        s.press(s.need("push button", "Sign In", sheet))
        sent, selected, address = s.status()
        say("the window says: Exported %d of %d" % (sent, selected))
        if sent != selected or not address:
            s.fail("not every item was exported")
        print(address, flush=True)
    except d.Failure:
        sys.exit(1)
    finally:
        s.close()
        os.makedirs(shots, exist_ok=True)
        for name in sorted(os.listdir(s.shots)):
            shutil.copy(os.path.join(s.shots, name), os.path.join(shots, name))


if __name__ == "__main__":
    main()
