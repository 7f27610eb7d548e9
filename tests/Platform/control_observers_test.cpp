// Observers of controls and windows: told once per change of what a view shows, never for a set
// that changes nothing, safely when they remove themselves or release the window; a window is
// destroyed only once no nested run uses it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/UserInterface.h"

namespace {

using namespace Platform::UI;
using P = ControlProperty;

// There is no default label, so a compiler that checks switches over enums can point out a
// property added later. The "?" is reached only by a value that no case names.
std::string name(P p) {
  switch (p) {
    case P::Value: return "Value";
    case P::Enabled: return "Enabled";
    case P::Hidden: return "Hidden";
    case P::Items: return "Items";
    case P::Title: return "Title";
    case P::Selection: return "Selection";
    case P::Cells: return "Cells";
    case P::Range: return "Range";
    case P::Animation: return "Animation";
    case P::Appearance: return "Appearance";
  }
  return "?";
}

// Joins the properties in the order they were told, such as {Items,Selection}, and gives {} for
// none. Comparing these strings checks both count and order and makes a failure readable.
std::string names(const std::vector<P>& list) {
  std::string out;
  for (P p : list) out += (out.empty() ? "" : ",") + name(p);
  return "{" + out + "}";
}

// A control kind in a known state, then one change (or a set that changes nothing).
struct Case {
  std::string what;
  // Builds the control inside the given window and brings it to its starting state. It runs before
  // the observer is added, so changes made here are not counted.
  std::function<Control&(Window&)> make;
  // The single action under test, applied while the observer listens.
  std::function<void(Control&)> change;
  // The properties expected in exact order; an empty list means the observer must hear nothing.
  std::vector<P> told;
};

// Returns a factory that adds a control of type T to a window and then applies the optional
// preparation. The returned reference points to a control the window owns, so it is valid only as
// long as that window. The preparation is copied into the factory, which may therefore outlive the
// argument it was given.
template <typename T>
std::function<Control&(Window&)> a(std::function<void(T&)> prepare = {}) {
  return [prepare](Window& w) -> Control& {
    T& c = w.add<T>("c");
    // An empty std::function throws when called, so the default of no preparation has to be tested
    // first.
    if (prepare) prepare(c);
    return c;
  };
}

// Makes a matrix of two rows and one column, enough to move a selection from row 0 to row 1. With
// radio on, selecting a cell also changes cell states; with it off, selection and states are
// independent.
std::function<Control&(Window&)> aMatrix(bool radio) {
  return [radio](Window& w) -> Control& {
    auto& m = w.add<Matrix>("c", 2, 1);
    m.setRadio(radio);
    return m;
  };
}

// Adapts a function on a concrete control type to the common signature. The cast to a reference
// throws std::bad_cast on a mismatch, so a row that pairs a factory with the wrong type fails
// instead of calling into the wrong object.
template <typename T>
std::function<void(Control&)> on(std::function<void(T&)> fn) {
  return [fn](Control& c) { fn(dynamic_cast<T&>(c)); };
}

TEST(ControlObservers, EveryKindAndPropertyIsToldOncePerChangeAndNeverForNoChange) {
  // The first item added becomes the selection, so this starts with "Holidays" selected at index
  // 0. The cases that select index 0 again and expect silence depend on that.
  const auto withItems = [](PopUpButton& p) {
    p.addItem("Holidays", 1);
    p.addItem("Garden", 2);
  };
  // A setter given the value already held must stay silent, which is why many changes come in
  // pairs. Inserting at index 0 of a popup tells Items only: the selected index moves from 0 to 1,
  // but the selected item is the same. Emptying it tells Selection too, since the item is gone.
  // Selecting row 1 of a radio matrix tells Selection and Cells because states flip along with the
  // selection; without radio the same call tells Selection alone.
  const std::vector<Case> cases = {
      {"enable an enabled control", a<Button>(), on<Button>([](auto& c) { c.setEnabled(true); }), {}},
      {"disable", a<Button>(), on<Button>([](auto& c) { c.setEnabled(false); }), {P::Enabled}},
      {"hide", a<Button>(), on<Button>([](auto& c) { c.setHidden(true); }), {P::Hidden}},
      {"show a shown control", a<Button>(), on<Button>([](auto& c) { c.setHidden(false); }), {}},
      {"tool tip", a<Button>(), on<Button>([](auto& c) { c.setToolTip("tip"); }), {P::Appearance}},
      {"button title", a<Button>(), on<Button>([](auto& c) { c.setTitle("Sign in"); }), {P::Title}},
      {"the same title", a<Button>([](auto& c) { c.setTitle("Sign in"); }),
       on<Button>([](auto& c) { c.setTitle("Sign in"); }), {}},
      {"checkbox on", a<Checkbox>(), on<Checkbox>([](auto& c) { c.setState(true); }), {P::Value}},
      {"checkbox off when off", a<Checkbox>(), on<Checkbox>([](auto& c) { c.setState(false); }), {}},
      {"checkbox clicked", a<Checkbox>(), on<Checkbox>([](auto& c) { c.performClick(); }), {P::Value}},
      {"disabled checkbox clicked", a<Checkbox>([](auto& c) { c.setEnabled(false); }),
       on<Checkbox>([](auto& c) { c.performClick(); }), {}},
      {"text set", a<TextField>(), on<TextField>([](auto& c) { c.setStringValue("ann"); }), {P::Value}},
      {"the same text set", a<TextField>(), on<TextField>([](auto& c) { c.setStringValue(""); }), {}},
      {"text typed", a<TextField>(), on<TextField>([](auto& c) { c.typeText("ann"); }), {P::Value}},
      {"placeholder", a<TextField>(), on<TextField>([](auto& c) { c.setPlaceholder("name"); }), {P::Appearance}},
      {"secure", a<TextField>(), on<TextField>([](auto& c) { c.setSecure(true); }), {P::Appearance}},
      {"not editable", a<TextField>(), on<TextField>([](auto& c) { c.setEditable(false); }), {P::Appearance}},
      {"grey text", a<TextField>(), on<TextField>([](auto& c) { c.setTextColor(TextColor::Gray); }), {P::Appearance}},
      {"combo item added", a<ComboBox>(), on<ComboBox>([](auto& c) { c.addItem("Holidays"); }), {P::Items}},
      {"empty combo emptied", a<ComboBox>(), on<ComboBox>([](auto& c) { c.removeAllItems(); }), {}},
      {"combo emptied", a<ComboBox>([](auto& c) { c.addItem("Holidays"); }),
       on<ComboBox>([](auto& c) { c.removeAllItems(); }), {P::Items}},
      {"combo item chosen", a<ComboBox>([](auto& c) { c.addItem("Holidays"); }),
       on<ComboBox>([](auto& c) { c.chooseItem(0); }), {P::Value}},
      {"first popup item", a<PopUpButton>(), on<PopUpButton>([](auto& c) { c.addItem("Holidays"); }),
       {P::Items, P::Selection}},
      {"popup item inserted before the selection", a<PopUpButton>(withItems),
       on<PopUpButton>([](auto& c) { c.insertItem("Trips", 0); }), {P::Items}},
      {"popup selection set", a<PopUpButton>(withItems),
       on<PopUpButton>([](auto& c) { c.selectItemAtIndex(1); }), {P::Selection}},
      {"popup selection set again", a<PopUpButton>(withItems),
       on<PopUpButton>([](auto& c) { c.selectItemAtIndex(0); }), {}},
      {"popup item chosen", a<PopUpButton>(withItems),
       on<PopUpButton>([](auto& c) { c.chooseItem(1); }), {P::Selection}},
      {"popup emptied", a<PopUpButton>(withItems),
       on<PopUpButton>([](auto& c) { c.removeAllItems(); }), {P::Items, P::Selection}},
      {"radio cell selected", aMatrix(true),
       on<Matrix>([](auto& c) { c.selectCellAt(1, 0); }), {P::Selection, P::Cells}},
      {"radio cell selected again", aMatrix(true),
       on<Matrix>([](auto& c) { c.selectCellAt(0, 0); }), {}},
      {"radio cell clicked", aMatrix(true),
       on<Matrix>([](auto& c) { c.clickCell(1, 0); }), {P::Selection, P::Cells}},
      {"row disabled", aMatrix(true),
       on<Matrix>([](auto& c) { c.cellAt(1, 0).enabled = false; }), {P::Cells}},
      {"enabled row enabled", aMatrix(true),
       on<Matrix>([](auto& c) { c.cellAt(1, 0).enabled = true; }), {}},
      {"cell title", aMatrix(true),
       on<Matrix>([](auto& c) { c.cellAt(0, 0).title = "New album"; }), {P::Cells}},
      {"star turned on", aMatrix(false),
       on<Matrix>([](auto& c) { c.cellAt(1, 0).state = true; }), {P::Cells}},
      {"star selected", aMatrix(false),
       on<Matrix>([](auto& c) { c.selectCellAt(1, 0); }), {P::Selection}},
      {"progress value", a<ProgressIndicator>(),
       on<ProgressIndicator>([](auto& c) { c.setDoubleValue(40); }), {P::Value}},
      {"progress value unchanged", a<ProgressIndicator>(),
       on<ProgressIndicator>([](auto& c) { c.setDoubleValue(0); }), {}},
      {"progress increment", a<ProgressIndicator>(),
       on<ProgressIndicator>([](auto& c) { c.incrementBy(2); }), {P::Value}},
      {"progress increment by nothing", a<ProgressIndicator>(),
       on<ProgressIndicator>([](auto& c) { c.incrementBy(0); }), {}},
      {"progress maximum", a<ProgressIndicator>(),
       on<ProgressIndicator>([](auto& c) { c.setMaxValue(12); }), {P::Range}},
      {"progress determinate", a<ProgressIndicator>(),
       on<ProgressIndicator>([](auto& c) { c.setIndeterminate(false); }), {P::Appearance}},
      {"animation started", a<ProgressIndicator>(),
       on<ProgressIndicator>([](auto& c) { c.startAnimation(); }), {P::Animation}},
      {"stopped animation stopped", a<ProgressIndicator>(),
       on<ProgressIndicator>([](auto& c) { c.stopAnimation(); }), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh window for each case keeps observers and state of one case out of the next.
    Window window("w");
    Control& control = c.make(window);
    std::vector<P> told;
    // Added only after the factory has run, so what is recorded comes from the change alone.
    control.addObserver([&](Control& sender, P what) {
      EXPECT_EQ(&sender, &control);
      told.push_back(what);
    });
    c.change(control);
    EXPECT_EQ(names(told), names(c.told));
  }
}

// Covers changing the observer list and the control from inside a notification. Both observers
// must hear the first change, although the first one removes itself while it is being told.
TEST(ControlObservers, AnObserverMayRemoveItselfOrChangeTheControlAgain) {
  Window window("w");
  auto& field = window.add<TextField>("name");
  std::vector<std::string> heard;
  // Declared before the call so that the lambda can capture it by reference. It has no useful
  // value until addObserver returns, which is soon enough because the lambda runs only on a later
  // change.
  ObserverHandle self;
  self = field.addObserver([&](Control&, P) {
    heard.push_back("once:" + field.stringValue());
    field.removeObserver(self);
  });
  // Cuts the text to three characters: the cut is a change of its own, told to everyone.
  field.addObserver([&](Control&, P) {
    heard.push_back("cut:" + field.stringValue());
    // Setting the text here notifies again from within the notification. The length test ends the
    // recursion: "abcdef" is cut to "abc", and the nested call sees three characters and leaves
    // them.
    if (field.stringValue().size() > 3) field.setStringValue(field.stringValue().substr(0, 3));
  });
  field.setStringValue("abcdef");
  field.setStringValue("xy");
  // The first change is heard by both observers. The nested change to "abc" and the later "xy"
  // reach only the second, because the first has removed itself by then.
  EXPECT_EQ(heard, (std::vector<std::string>{"once:abcdef", "cut:abcdef", "cut:abc", "cut:xy"}));
  EXPECT_EQ(field.stringValue(), "xy");
  EXPECT_EQ(field.observerCount(), 1u);
  // Removing a handle a second time is allowed and answers false.
  EXPECT_FALSE(field.removeObserver(self));
}

// A control that says when it is destroyed.
class Probe : public Button {
 public:
  // The flag belongs to the test and is written from the destructor, so it has to outlive the
  // window that owns the control.
  Probe(std::string identifier, bool* gone) : Button(std::move(identifier)), gone_(gone) {}
  // Lets a test learn that the control was destroyed without touching the control again.
  ~Probe() override { *gone_ = true; }

 private:
  bool* gone_;
};

// The first observer gives up the window that owns the control sending the notification. The
// telling must then stop, since continuing would read a destroyed control and its observer list.
TEST(ControlObservers, AnObserverThatReleasesTheWindowStopsTheTelling) {
  bool gone = false;
  auto owned = std::make_unique<Window>("w");
  auto& probe = owned->add<Probe>("p", &gone);
  int later = 0;
  // Moving the pointer hands ownership to release and leaves owned null. No other use holds the
  // window here, so nothing delays its destruction past the notification.
  probe.addObserver([&](Control&, P) { Window::release(std::move(owned)); });
  probe.addObserver([&](Control&, P) { ++later; });
  // The probe reference dangles once this returns, so the checks below read only the test's own
  // variables.
  probe.setTitle("bye");
  EXPECT_TRUE(gone);
  EXPECT_EQ(later, 0) << "nothing is told about a control that is gone";
}

TEST(WindowLifetime, AWindowReleasedByAnActionOutlivesTheAction) {
  bool gone = false;
  auto owned = std::make_unique<Window>("w");
  auto& probe = owned->add<Probe>("p", &gone);
  // Starts as true so that the check below fails if the action never runs.
  bool goneInAction = true;
  probe.setAction([&](Control& sender) {
    // Fetched from the sender before the release, because owned is null afterwards and can no
    // longer lead to the window.
    Window* w = sender.window();
    Window::release(std::move(owned));
    // A sync-mode wait after the release: the window and its controls are still there.
    Platform::RunLoop::current().runFor(0);
    goneInAction = gone;
    // The one remaining use is the click in progress, which is what keeps the window alive until
    // the action has returned.
    EXPECT_EQ(w->useCount(), 1);
  });
  EXPECT_TRUE(probe.performClick());
  EXPECT_FALSE(goneInAction);
  // The end of the click drops the last use, and only then is the window destroyed, taking the
  // probe with it.
  EXPECT_TRUE(gone);
}

TEST(WindowLifetime, AWindowClosedDuringItsModalRunEndsItWithCancelAndGoesAfter) {
  ScriptedUserInterface ui;
  ScopedUserInterface installed(ui);
  Platform::RunLoop& loop = Platform::RunLoop::current();
  bool gone = false;
  auto owned = std::make_unique<Window>("locator");
  // A plain pointer is needed because owned is moved from during the second run. It stays valid
  // until that run has ended.
  Window* window = owned.get();
  owned->add<Probe>("p", &gone);
  std::vector<WindowProperty> told;
  window->addObserver([&](Window&, WindowProperty what) { told.push_back(what); });

  // runModal does not return until the run is stopped, so the stop has to be scheduled beforehand
  // and delivered by the run itself.
  loop.addTimer("ok", 0, [&] { window->stopModal(kReturnCodeOK); });
  EXPECT_EQ(window->runModal(), kReturnCodeOK);

  // Starts as true, so a timer that never fired would be noticed.
  bool goneWhenClosed = true;
  int depthWhenClosed = 0;
  loop.addTimer("close", 0, [&] {
    depthWhenClosed = loop.runDepth();
    // Closing comes before releasing, both from inside the modal run. The close asks the run to
    // end with the cancel code, and the release has to wait until the run no longer uses the
    // window.
    window->performClose();
    Window::release(std::move(owned));
    goneWhenClosed = gone;
  });
  // Should the close not end the run, this ends it with a code of its own instead of hanging.
  const auto guard = loop.addTimer("guard", 10, [&] { window->stopModal(-1); });
  EXPECT_EQ(window->runModal(), kReturnCodeCancel);
  // The guard's function holds the plain window pointer, which dangles after the second run. Left
  // pending, it could fire in a later run of the same loop.
  loop.cancelTimer(guard);
  EXPECT_EQ(depthWhenClosed, 1) << "the modal run is a run of the current loop";
  EXPECT_FALSE(goneWhenClosed);
  EXPECT_TRUE(gone);
  EXPECT_EQ(ui.modalSessions(), (std::vector<std::string>{"locator", "locator"}));
  EXPECT_EQ(ui.modalSessionEnds(), 2);
  // The list covers both runs because it is never cleared: two changes of visibility and then a
  // single close, told last.
  EXPECT_EQ(told, (std::vector<WindowProperty>{WindowProperty::Visible, WindowProperty::Visible,
                                                WindowProperty::Closed}));
}

TEST(WindowLifetime, ClosingASheetsWindowIsItsCancel) {
  ScriptedUserInterface ui;
  ScopedUserInterface installed(ui);
  Window parent("export");
  Window sheet("account");
  std::vector<int> codes;
  int sheetChanges = 0;
  // The comparison adds 1 for a sheet change and 0 for anything else. Attaching and detaching make
  // the expected total of 2.
  parent.addObserver([&](Window&, WindowProperty what) { sheetChanges += what == WindowProperty::Sheet; });
  // Stops the test if the sheet was not attached, since there would be nothing to cancel.
  ASSERT_TRUE(beginSheetChecked(sheet, parent, [&](Window&, int code) { codes.push_back(code); }));
  sheet.performClose();
  // The end handler has already run when performClose returns, and it has run once, with the
  // cancel code.
  EXPECT_EQ(codes, std::vector<int>{kReturnCodeCancel});
  EXPECT_EQ(parent.attachedSheet(), nullptr);
  // Closing also hides the sheet, whereas endSheet alone leaves it visible.
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(sheetChanges, 2);
}

}  // namespace
