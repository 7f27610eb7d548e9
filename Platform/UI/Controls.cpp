/*
 * Turns clicks, typing and choices into control state, and shows windows as modal panels and
 * sheets. Control methods store the new state and then report it through changed(); an observer
 * may destroy the control in there, so a false result means leaving without touching a member.
 * Windows survive nested runs by a use count: while it is above zero, Window::release() parks the
 * window inside itself, and the last Window::Use to go destroys it. Modal runs, modal sessions and
 * sheets also tell userInterface() when they begin and end.
 */
#include "Platform/UI/Controls.h"

#include <algorithm>
#include <cassert>

#include "Platform/RunLoop.h"


namespace Platform::UI {

// True means the action ran; a control without an action reports false even when it is enabled and
// visible.
bool Control::performClick() {
  if (!enabled_ || hidden_ || !action_) return false;
  return runAction();
}

bool Control::runAction() {
  // The action may replace itself; run a copy. It may wait in a nested run, during which the
  // window must outlive it.
  Action action = action_;
  if (!window_) {
    action(*this);
    return true;
  }
  // A release() made from inside the action is put off until this scope ends. A control outside
  // any window has nothing to hold and took the branch above.
  Window::Use use(*window_);
  action(*this);
  return true;
}

bool Checkbox::performClick() {
  if (!isEnabled() || isHidden()) return false;
  // The value flips before observers and the action run, so both read the new one.
  state_ = !state_;
  if (!changed(ControlProperty::Value)) return true;  // destroyed by an observer
  // The result is dropped: a box without an action was still clicked, and its value has changed.
  Control::performClick();
  return true;
}

// Replaces the whole text instead of inserting into it. The formatter gets the proposal and the
// old text, each with an empty selection at its end. False covers a disabled or read-only field, a
// refusal and text that ends up unchanged.
bool TextField::typeText(const std::string& text, std::optional<std::string>* why) {
  if (!isEnabled() || !editable_) return false;
  std::string proposed = text;
  if (formatter_) {
    const TextRange original{text_.size(), 0};
    TextRange selection{proposed.size(), 0};
    // The formatter may rewrite `proposed` in place, so the copy tells a plain refusal from a
    // correction. If "12a" is refused and left alone, the old text stays; if it is refused but
    // turned into "12", then "12" is taken.
    const std::string before = proposed;
    if (!formatter_->isPartialStringValid(proposed, selection, text_, original, why)) {
      // A refusal keeps the old text unless the formatter offered a replacement.
      if (proposed == before) return false;
    }
  }
  // Compared after the formatter has run, so a correction that leads back to the old text calls no
  // delegate and no observer.
  if (proposed == text_) return false;
  if (delegate_) delegate_->controlTextDidBeginEditing(*this);
  text_ = std::move(proposed);
  if (!changed(ControlProperty::Value)) return true;
  if (delegate_) delegate_->controlTextDidChange(*this);
  return true;
}

bool ComboBox::chooseItem(std::size_t index) {
  if (index >= items_.size() || !isEnabled()) return false;
  // Picking the text already shown counts as success, but nobody is told.
  if (items_[index] == stringValue()) return true;
  TextFieldDelegate* const told = delegate();
  setStringValue(items_[index]);  // observers may destroy the box: use nothing of it after
  if (told) told->controlTextDidChange(*this);
  return true;
}

void PopUpButton::addItem(std::string title, std::int64_t tag) {
  insertItem(std::move(title), items_.size(), tag);
}

void PopUpButton::insertItem(std::string title, std::size_t index, std::int64_t tag) {
  // An index past the end appends: with 3 items, 9 becomes 3.
  index = std::min(index, items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), Item{std::move(title), tag});
  // With nothing selected, the new item becomes the selection. Otherwise the selected index
  // follows its item: with 1 selected, inserting at 0 or 1 makes it 2, and inserting at 2 leaves
  // it at 1.
  const bool selects = !selected_;
  if (selects) {
    selected_ = index;
  } else if (*selected_ >= index) {
    ++*selected_;  // the same item stays selected
  }
  // A shifted index is reported as an Items change alone, since the selected item is still the
  // same one.
  if (!changed(ControlProperty::Items)) return;
  if (selects) changed(ControlProperty::Selection);
}

void PopUpButton::removeAllItems() {
  if (items_.empty()) return;
  // Read before the reset, because Selection is reported only if there was a selection to lose.
  const bool hadSelection = selected_.has_value();
  items_.clear();
  selected_.reset();
  if (!changed(ControlProperty::Items)) return;
  if (hadSelection) changed(ControlProperty::Selection);
}

// Gives the first match when titles repeat, and -1 when there is none.
std::ptrdiff_t PopUpButton::indexOfItemWithTitle(std::string_view title) const {
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.title == title; });
  return it == items_.end() ? -1 : it - items_.begin();
}

std::ptrdiff_t PopUpButton::indexOfItemWithTag(std::int64_t tag) const {
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.tag == tag; });
  return it == items_.end() ? -1 : it - items_.begin();
}

// An index out of range clears the selection, so the -1 of a failed title or tag search can be
// passed straight in and deselects.
void PopUpButton::selectItemAtIndex(std::ptrdiff_t index) {
  std::optional<std::size_t> selection;
  if (index >= 0 && static_cast<std::size_t>(index) < items_.size()) selection = static_cast<std::size_t>(index);
  update(selected_, selection, ControlProperty::Selection);
}

bool PopUpButton::chooseItem(std::size_t index) {
  if (!isEnabled() || isHidden() || index >= items_.size()) return false;
  // Choosing the selected item again reports no Selection change but still runs the action.
  if (selected_ != index) {
    selected_ = index;
    if (!changed(ControlProperty::Selection)) return true;
  }
  Control::performClick();
  return true;
}

Matrix::Matrix(std::string identifier, std::size_t rows, std::size_t columns)
    : Control(std::move(identifier)), rows_(rows), columns_(columns), cells_(rows * columns) {
  assert(rows > 0 && columns > 0);
  // The cell properties keep a raw pointer to this matrix, so they are good only while it stays at
  // this address.
  for (Cell& cell : cells_) {
    cell.state.owner_ = this;
    cell.enabled.owner_ = this;
    cell.title.owner_ = this;
  }
  // Written straight to value_, so the first cell starts on without a notice. It matches the
  // initial selection only if that is row 0, column 0.
  if (!cells_.empty()) cells_[0].state.value_ = true;
}

// Cells lie row by row: with 3 columns, row 1, column 2 is cell 5. The range is checked by assert
// alone, so callers test it first, as clickCell() does.
Matrix::Cell& Matrix::cellAt(std::size_t row, std::size_t column) {
  assert(row < rows_ && column < columns_);
  return cells_[row * columns_ + column];
}

const Matrix::Cell& Matrix::cellAt(std::size_t row, std::size_t column) const {
  assert(row < rows_ && column < columns_);
  return cells_[row * columns_ + column];
}

void Matrix::selectCellAt(std::size_t row, std::size_t column) {
  if (row >= rows_ || column >= columns_) return;
  const bool moved = selectedRow_ != row || selectedColumn_ != column;
  selectedRow_ = row;
  selectedColumn_ = column;
  // Tracked apart from `moved`: selecting the same cell again can still repair states that were
  // set one by one. Writing value_ directly lets the whole sweep end in a single Cells notice,
  // sent once all states agree.
  bool statesChanged = false;
  if (radio_) {
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      const bool on = i == row * columns_ + column;
      statesChanged |= cells_[i].state.value_ != on;
      cells_[i].state.value_ = on;
    }
  }
  if (moved && !changed(ControlProperty::Selection)) return;
  if (statesChanged) changed(ControlProperty::Cells);
}

bool Matrix::clickCell(std::size_t row, std::size_t column) {
  if (row >= rows_ || column >= columns_) return false;
  if (!isEnabled() || isHidden() || !cellAt(row, column).enabled) return false;
  // The selection moves first, so the action sees the clicked cell. Without an action the result
  // is false although the cell is now selected.
  selectCellAt(row, column);
  return Control::performClick();
}

Window::Window(std::string identifier, std::string title)
    : identifier_(std::move(identifier)), title_(std::move(title)) {}

void Window::setTitle(std::string title) {
  if (title == title_) return;
  title_ = std::move(title);
  tell(WindowProperty::Title);
}

void Window::setVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  tell(WindowProperty::Visible);
}

// Moving the pointer to a local first takes the window out of its own member, so it is not
// destroyed through a field of itself.
Window::Use::~Use() {
  if (--window_.uses_ > 0 || !window_.releasePending_) return;
  std::unique_ptr<Window> last = std::move(window_.releasePending_);  // destroys the window
}

// Takes ownership. An unused window is destroyed on return; one in use ends up owning itself until
// the last Use lets go.
void Window::release(std::unique_ptr<Window> window) {
  if (!window) return;
  Window* const w = window.get();
  if (w->uses_ > 0) w->releasePending_ = std::move(window);
}

// Blocks in a nested run until stopModal() stores a code. That code lives in this stack frame and
// modalRuns_ holds its address, so runs of one window must end innermost first. The Use keeps the
// members valid for the lines after the loop.
int Window::runModal() {
  Use use(*this);
  std::optional<int> code;
  modalRuns_.push_back(&code);
  orderFront();
  userInterface().modalSessionDidBegin(*this);
  runModalLoop([&] { return code.has_value(); });
  modalRuns_.pop_back();
  userInterface().modalSessionDidEnd(*this);
  return *code;
}

// The first code wins: stopModal(1) followed by stopModal(0), before the run returns, yields 1.
// Without a run it does nothing.
void Window::stopModal(int returnCode) {
  if (!modalRuns_.empty() && !*modalRuns_.back()) *modalRuns_.back() = returnCode;
}

void Window::performClose() {
  Use use(*this);  // observers and end handlers may release the window
  if (sheetParent_) endSheet(*this, kReturnCodeCancel);
  stopModal(kReturnCodeCancel);
  orderOut();
  tell(WindowProperty::Closed);
}

Window::~Window() {
  assert(uses_ == 0 && "a window that a nested run uses is handed to Window::release()");
  // A sheet that goes away while attached leaves its parent free for the next one.
  if (sheetParent_ && sheetParent_->attachedSheet_ == this) sheetParent_->attachedSheet_ = nullptr;
  // A parent that goes first cuts the sheet's link back to it; the sheet's end handler is not
  // called.
  if (attachedSheet_) attachedSheet_->sheetParent_ = nullptr;
}

// The control must not be null. Identifiers have to be unique because findControl() stops at the
// first match.
void Window::adopt(std::unique_ptr<Control> control) {
  assert(!findControl(control->identifier()) && "control identifiers are unique within a window");
  control->window_ = this;
  controls_.push_back(std::move(control));
}

Control* Window::findControl(std::string_view identifier) const {
  for (const auto& control : controls_) {
    if (control->identifier() == identifier) return control.get();
  }
  return nullptr;
}

// A snapshot of borrowed pointers: the window keeps ownership, and later additions do not show up
// in it.
std::vector<Control*> Window::controls() const {
  std::vector<Control*> all;
  all.reserve(controls_.size());
  for (const auto& control : controls_) all.push_back(control.get());
  return all;
}

// On refusal neither window is touched and `didEnd` is dropped uncalled. Both links are set before
// anyone is told, so observers find the sheet attached.
bool beginSheetChecked(Window& sheet, Window& parent, Window::SheetEndHandler didEnd) {
  if (parent.attachedSheet_ || sheet.sheetParent_ || &sheet == &parent) return false;
  parent.attachedSheet_ = &sheet;
  sheet.sheetParent_ = &parent;
  sheet.endHandler_ = std::move(didEnd);
  sheet.orderFront();
  parent.tell(WindowProperty::Sheet);
  userInterface().sheetDidBegin(sheet);
  return true;
}

void beginSheet(Window& sheet, Window& parent, Window::SheetEndHandler didEnd) {
  (void)beginSheetChecked(sheet, parent, std::move(didEnd));
}

void endSheet(Window& sheet, int returnCode) {
  Window* parent = sheet.sheetParent_;
  if (!parent) return;
  // Links and handler are cleared before any callback, so the handler can begin another sheet on
  // this parent, and a repeated endSheet() returns early. The sheet must outlive its handler
  // because sheetDidEnd() still gets it; performClose() holds a Use for that.
  parent->attachedSheet_ = nullptr;
  sheet.sheetParent_ = nullptr;
  Window::SheetEndHandler handler = std::move(sheet.endHandler_);
  sheet.endHandler_ = nullptr;
  parent->tell(WindowProperty::Sheet);
  if (handler) handler(sheet, returnCode);
  userInterface().sheetDidEnd(sheet, returnCode);
}

// The stepwise counterpart of runModal(): the caller keeps its own loop and calls run() for each
// pass, while the window is held until end().
ModalSession::ModalSession(Window& window) : window_(window) {
  use_.emplace(window_);
  window_.orderFront();
  userInterface().modalSessionDidBegin(window_);
}

ModalSession::~ModalSession() { end(); }

void ModalSession::run() {
  if (!open_) return;
  userInterface().runModalSession(window_);
  // A deadline already past: what is ready is delivered once, and the pass returns.
  RunLoop& loop = RunLoop::current();
  (void)loop.runUntil(loop.now(), {}, RunLoopMode::ModalPanel);
}

void ModalSession::end() {
  if (!open_) return;
  // Cleared first, so an end() from within the notice, or the later one from the destructor, does
  // nothing.
  open_ = false;
  userInterface().modalSessionDidEnd(window_);
  use_.reset();  // the window may go now, when it was released meanwhile
}

}  // namespace Platform::UI
