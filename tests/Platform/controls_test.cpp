/*
 * Drives controls, sheets and modal sessions both as a user and as a program would, and checks
 * where the two differ. User-like calls such as typeText, performClick, chooseItem and clickCell
 * answer whether they took effect, and on success reach the delegate or action; setters change
 * state without that. Several sheet and modal tests install a ScriptedUserInterface, which records
 * the sessions and sheets and can play the user. Deferred work runs on the current run loop, so it
 * happens only when a test turns that loop, and timers still pending have to be cancelled.
 */
#include "Platform/UI/Controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Platform/RunLoop.h"
#include "Platform/UI/Formatter.h"
#include "Platform/UI/UserInterface.h"

namespace {

using namespace Platform::UI;

// Accepts at most three characters; a longer edit is cut to three.
class CutAtThree : public Formatter {
 public:
  std::optional<std::string> stringForObjectValue(const ObjectValue&) const override { return std::nullopt; }
  bool getObjectValue(ObjectValue&, const std::string&, std::optional<std::string>*) const override { return true; }
  // Gives one of three answers. True accepts the text as typed; false with a changed partial
  // offers a replacement, so "abcdef" becomes "abc"; false with partial untouched refuses the
  // edit, and the field keeps its old text.
  bool isPartialStringValid(std::string& partial, TextRange&, const std::string&, TextRange,
                            std::optional<std::string>* why) const override {
    if (partial.size() <= 3) return true;
    // Has to come before the cut: shortening "abcd!" first would drop the mark and turn the
    // refusal into a correction. Text of up to three characters has been accepted already, even
    // with a mark in it.
    if (partial.find('!') != std::string::npos) {
      // The reason is optional for the caller, so the pointer may be null.
      if (why) *why = "no exclamation marks";
      return false;  // refused, nothing offered instead
    }
    partial.resize(3);
    return false;
  }
};

struct Recorder : TextFieldDelegate {
  std::vector<std::string> changes;
  int began = 0;
  void controlTextDidBeginEditing(TextField&) override { ++began; }
  // Reads the field at the moment of the notification, so the list holds the text after the
  // formatter's cut, not what was typed.
  void controlTextDidChange(TextField& field) override { changes.push_back(field.stringValue()); }
};

TEST(TextFieldTyping, FormatterJudgesAndDelegateHearsOnlyRealChanges) {
  Window window("w");
  auto& field = window.add<TextField>("name");
  Recorder delegate;
  field.setFormatter(std::make_shared<CutAtThree>());
  field.setDelegate(&delegate);

  EXPECT_TRUE(field.typeText("ab"));
  // Typing that the formatter corrects still counts as successful, because the text did change
  // from "ab" to "abc".
  EXPECT_TRUE(field.typeText("abcdef"));  // cut by the formatter
  EXPECT_EQ(field.stringValue(), "abc");
  std::optional<std::string> why;
  EXPECT_FALSE(field.typeText("abcd!", &why));  // refused outright: the text stays
  EXPECT_EQ(field.stringValue(), "abc");
  EXPECT_EQ(why, "no exclamation marks");
  EXPECT_FALSE(field.typeText("abc"));  // no change, no notification
  field.setStringValue("set by program");  // programs do not notify
  EXPECT_EQ((std::vector<std::string>{"ab", "abc"}), delegate.changes);
  // One for each of the two edits that took effect. The refused edit, the unchanged one and the
  // text set by the program do not begin editing.
  EXPECT_EQ(delegate.began, 2);

  // Disabling blocks only typing by the user; the text set before stays as it is.
  field.setEnabled(false);
  EXPECT_FALSE(field.typeText("x"));
  EXPECT_EQ(field.stringValue(), "set by program");
}

TEST(ControlClicks, DisabledOrHiddenControlsDoNotAct) {
  Window window("w");
  auto& box = window.add<Checkbox>("check");
  int actions = 0;
  box.setAction([&](Control& sender) {
    EXPECT_EQ(&sender, &box);
    ++actions;
  });
  // A click flips the box and then runs its action. The refused clicks below must do neither,
  // which the state and the final count of 1 confirm.
  EXPECT_TRUE(box.performClick());
  EXPECT_TRUE(box.state());
  box.setEnabled(false);
  EXPECT_FALSE(box.performClick());
  EXPECT_TRUE(box.state());
  // Enabled again first, so that being hidden is the only reason left for the next click to be
  // refused.
  box.setEnabled(true);
  box.setHidden(true);
  EXPECT_FALSE(box.performClick());
  EXPECT_EQ(actions, 1);
  // A lookup with a type needs both the identifier and the type to match; otherwise it gives null,
  // just as for an unknown identifier.
  EXPECT_EQ(window.find<Checkbox>("check"), &box);
  EXPECT_EQ(window.find<TextField>("check"), nullptr);  // wrong type
  EXPECT_EQ(window.find("absent"), nullptr);
}

TEST(PopUp, SelectionFollowsInsertionsAndTagsAreFound) {
  Window window("w");
  auto& popup = window.add<PopUpButton>("albums");
  EXPECT_EQ(popup.selectedItem(), nullptr);
  popup.addItem("placeholder", 999);
  // The first item added to an empty popup is selected at once.
  EXPECT_EQ(popup.indexOfSelectedItem(), 0u);
  popup.insertItem("first", 0);  // before the selection: the selection moves with its item
  EXPECT_EQ(popup.titleOfSelectedItem(), "placeholder");
  // The inserted item pushed the placeholder from index 0 to 1, so a tag finds an item wherever it
  // has moved, while an index does not.
  EXPECT_EQ(popup.indexOfItemWithTag(999), 1);
  EXPECT_EQ(popup.indexOfItemWithTitle("first"), 0);
  EXPECT_EQ(popup.indexOfItemWithTitle("none"), -1);
  int chosen = 0;
  popup.setAction([&](Control&) { ++chosen; });
  EXPECT_TRUE(popup.chooseItem(0));
  // With two items, index 5 is out of range: the choice is refused, the selection stays and the
  // action does not run.
  EXPECT_FALSE(popup.chooseItem(5));
  EXPECT_EQ(popup.titleOfSelectedItem(), "first");
  EXPECT_EQ(chosen, 1);
  popup.removeAllItems();
  // An empty popup has no selected index at all, which is different from index 0.
  EXPECT_FALSE(popup.indexOfSelectedItem().has_value());
}

TEST(MatrixCells, RadioRowsAndDisabledRows) {
  Window window("w");
  auto& source = window.add<Matrix>("source", 2, 1);
  int clicks = 0;
  source.setAction([&](Control&) { ++clicks; });
  source.cellAt(1, 0).enabled = false;
  EXPECT_FALSE(source.clickCell(1, 0));  // a disabled row cannot be picked by the user
  EXPECT_EQ(source.selectedRow(), 0u);
  // Selecting in a radio matrix turns the chosen cell on and the previous one off, even when the
  // chosen row is disabled.
  source.selectCellAt(1, 0);  // ... but a program may select it
  EXPECT_EQ(source.selectedRow(), 1u);
  EXPECT_TRUE(source.cellAt(1, 0).state);
  EXPECT_FALSE(source.cellAt(0, 0).state);
  EXPECT_TRUE(source.clickCell(0, 0));
  // Only the accepted click on row 0 runs the action. The refused click and the selection made by
  // the program do not count.
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(source.clickCell(7, 0));

  auto& stars = window.add<Matrix>("stars", 1, 6);
  // Radio mode has to be off before the states are set, since in that mode selecting column 4
  // would turn the other cells off.
  stars.setRadio(false);
  stars.cellAt(0, 0).state = false;
  stars.cellAt(0, 2).state = true;
  stars.selectCellAt(0, 4);  // not radio: the states stay as set
  EXPECT_EQ(stars.selectedColumn(), 4u);
  EXPECT_TRUE(stars.cellAt(0, 2).state);
  EXPECT_FALSE(stars.cellAt(0, 4).state);
}

// Choosing from the list reaches the delegate just as typing does, unlike setting the string from
// the program. The second choice is out of range for two items and must leave both the text and
// the list of changes alone.
TEST(ComboChoices, ChoosingAnItemIsAnEdit) {
  Window window("w");
  auto& combo = window.add<ComboBox>("names");
  Recorder delegate;
  combo.setDelegate(&delegate);
  combo.addItem("Holidays");
  combo.addItem("Garden");
  EXPECT_TRUE(combo.chooseItem(1));
  EXPECT_FALSE(combo.chooseItem(2));
  EXPECT_EQ(combo.stringValue(), "Garden");
  EXPECT_EQ(delegate.changes, std::vector<std::string>{"Garden"});
}

TEST(Sheets, EndHandlerRunsOnceAndTheParentTakesOneSheetAtATime) {
  ScriptedUserInterface ui;
  ScopedUserInterface installed(ui);
  Window parent("export");
  Window sheet("account");
  Window other("progress");
  std::vector<int> codes;
  EXPECT_TRUE(beginSheetChecked(sheet, parent, [&](Window& ended, int code) {
    EXPECT_EQ(&ended, &sheet);
    EXPECT_EQ(ended.sheetParent(), nullptr);  // already detached when the handler runs
    codes.push_back(code);
  }));
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(parent.attachedSheet(), &sheet);
  // Refused because the account sheet is still attached. The empty handler is allowed, and the
  // attached sheet is not disturbed.
  EXPECT_FALSE(beginSheetChecked(other, parent, {}));  // one sheet per window
  endSheet(sheet, 101);
  endSheet(sheet, 100);  // not attached any more: nothing
  // The second endSheet finds no attached sheet, so its code 100 is never delivered.
  EXPECT_EQ(codes, std::vector<int>{101});
  EXPECT_EQ(parent.attachedSheet(), nullptr);
  EXPECT_TRUE(sheet.isVisible());  // until orderOut
  // Checked with ASSERT because the lines below index the list. The second endSheet must not have
  // added a third event.
  ASSERT_EQ(ui.sheetEvents().size(), 2u);
  EXPECT_TRUE(ui.sheetEvents()[0].began);
  EXPECT_FALSE(ui.sheetEvents()[1].began);
  EXPECT_EQ(ui.sheetEvents()[1].returnCode, 101);
}

TEST(Sheets, ScriptedUserActsAfterBeginSheetHasReturned) {
  ScriptedUserInterface ui;
  ScopedUserInterface installed(ui);
  Platform::RunLoop& loop = Platform::RunLoop::current();
  Window parent("export");
  Window sheet("account");
  auto& field = sheet.add<TextField>("address");
  auto& button = sheet.add<Button>("signin");
  // Doubles as the marker for "not ended yet", so it has to differ from each code the sheet can
  // end with here.
  int ended = -1;
  button.setAction([&](Control&) { endSheet(sheet, 101); });
  // Registered under the sheet's identifier before the sheet begins, so the script is ready when
  // the sheet is shown.
  ui.respondToSheet("account", [&](Window& shown) {
    shown.find<TextField>("address")->typeText("ann@example.com");
    shown.find<Button>("signin")->performClick();
  });
  beginSheet(sheet, parent, [&](Window&, int code) { ended = code; });
  EXPECT_EQ(field.stringValue(), "");  // nothing has happened yet
  EXPECT_EQ(ended, -1);
  // The script runs only when the loop turns. The condition ends the wait as soon as the handler
  // has stored its code, and 1.0 is just the upper limit if that never happens.
  loop.runFor(1.0, [&] { return ended != -1; });
  EXPECT_EQ(field.stringValue(), "ann@example.com");
  EXPECT_EQ(ended, 101);
  EXPECT_EQ(ui.pendingSheetResponders(), 0u);
}

// The inner scope destroys the sheet without endSheet. The parent must not be left pointing at it,
// and its place must be free for another sheet.
TEST(Sheets, ASheetDestroyedWhileAttachedFreesItsParent) {
  Window parent("export");
  {
    Window sheet("account");
    beginSheet(sheet, parent, {});
    EXPECT_EQ(parent.attachedSheet(), &sheet);
  }
  EXPECT_EQ(parent.attachedSheet(), nullptr);
  Window next("progress");
  EXPECT_TRUE(beginSheetChecked(next, parent, {}));
}

TEST(ModalSessions, TheServiceHearsOfThemAndEndingTwiceIsHarmless) {
  ScriptedUserInterface ui;
  ScopedUserInterface installed(ui);
  Window window("locator");
  {
    ModalSession session(window);
    EXPECT_TRUE(window.isVisible());
    session.run();
    // Ending by hand leaves the session object alive but closed, so its destructor has to notice
    // that and not report a second end.
    session.end();
    EXPECT_FALSE(session.isOpen());
  }  // the destructor does not end it again
  EXPECT_EQ(ui.modalSessions(), std::vector<std::string>{"locator"});
  EXPECT_EQ(ui.modalSessionEnds(), 1);
}

// A pass of a modal session delivers what is ready for the modal-panel mode (the session's window
// is drawn meanwhile) and waits for nothing: work for the default mode only and timers not yet
// due stay pending.
TEST(ModalSessions, EachRunIsOnePassOfTheRunLoopInTheModalPanelMode) {
  struct CountingUI : ScriptedUserInterface {
    int passes = 0;
    // Counts the passes the session asks of the interface, which tells a real pass from a call
    // that does nothing.
    void runModalSession(Window&) override { ++passes; }
  } ui;
  ScopedUserInterface installed(ui);
  Platform::RunLoop& loop = Platform::RunLoop::current();
  Window window("locator");
  ModalSession session(window);
  std::vector<std::string> ran;
  loop.post([&] { ran.push_back("queued"); });
  // The three pieces of work differ in a single respect each: this one is due and meant for the
  // modal mode, the next is due but for the default mode, and the last is not due for a long time.
  // The posted function above is tied to no mode and runs too.
  const Platform::TimerHandle modal =
      loop.performAfter(0, [&] { ran.push_back("modal"); }, {Platform::RunLoopMode::ModalPanel});
  const Platform::TimerHandle defaultOnly = loop.performAfter(0, [&] { ran.push_back("default"); });
  const Platform::TimerHandle later = loop.addTimer("later", 3600, [&] { ran.push_back("later"); });
  session.run();
  EXPECT_EQ(ui.passes, 1);
  // Sorted because the order between posted work and a due timer is not part of what is checked.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"modal", "queued"}));
  EXPECT_FALSE(loop.isTimerPending(modal));
  EXPECT_TRUE(loop.isTimerPending(defaultOnly)) << "default-mode work waits for a default run";
  EXPECT_TRUE(loop.isTimerPending(later));
  session.end();
  session.run();  // an ended session runs nothing
  EXPECT_EQ(ui.passes, 1);
  // Both timers would outlive the test on the shared loop, and their functions refer to the local
  // list, so they have to be cancelled before it goes out of scope.
  loop.cancelTimer(defaultOnly);
  loop.cancelTimer(later);
}

// A window released while its modal session is open stays until the session ends: work run by a
// pass of the session may give up the window, and the session still ends on it.
TEST(ModalSessions, AWindowReleasedDuringItsSessionGoesWhenTheSessionEnds) {
  ScriptedUserInterface ui;
  ScopedUserInterface installed(ui);
  auto owned = std::make_unique<Window>("locator");
  // Taken now because the release leaves owned null. The reference is good only while the session
  // is open.
  Window& window = *owned;
  bool closedSeen = false;
  window.addObserver([&](Window&, WindowProperty what) { closedSeen |= what == WindowProperty::Closed; });
  {
    ModalSession session(window);
    // Posted instead of called directly, so the release happens inside the pass, while the session
    // is using the window.
    Platform::RunLoop::current().post([&] { Window::release(std::move(owned)); });
    session.run();
    EXPECT_TRUE(owned == nullptr) << "the pass ran the release";
    // Counts the session's hold alone: the pass that ran the release is already over.
    EXPECT_EQ(window.useCount(), 1) << "the open session still holds the window";
    window.performClose();  // the window is whole: its observers hear of the close
    EXPECT_TRUE(closedSeen);
  }
  // Leaving the block ended the session through its destructor. The window may be destroyed by
  // now, so only the interface's record is read.
  EXPECT_EQ(ui.modalSessionEnds(), 1);
}

}  // namespace
