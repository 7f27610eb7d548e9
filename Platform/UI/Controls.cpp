/*
 * Holds the state of controls and windows and changes it as a user's click or typing would. Such a
 * call first checks that the control can take it, then updates the state, and last runs the action
 * or reports the change, so that those callbacks see the new value. Windows own their controls,
 * while a sheet and its parent hold plain pointers to each other that are cleared on both sides
 * when either goes. Sheets and modal sessions report their start and end to the installed user
 * interface.
 */
#include "Platform/UI/Controls.h"

#include <algorithm>
#include <cassert>

namespace Platform::UI {

bool Control::performClick() {
  if (!enabled_ || hidden_ || !action_) return false;
  // The action may replace itself; run a copy.
  Action action = action_;
  action(*this);
  return true;
}

bool Checkbox::performClick() {
  if (!isEnabled() || isHidden()) return false;
  // Flipped before the action runs, so the action reads the new state; a box without an action
  // still toggles and reports true.
  state_ = !state_;
  Control::performClick();
  return true;
}

bool TextField::typeText(const std::string& text, std::optional<std::string>* why) {
  if (!isEnabled() || !editable_) return false;
  std::string proposed = text;
  if (formatter_) {
    // Typing replaces the whole text, so both ranges are carets: one at the end of the old text,
    // one at the end of the new.
    const TextRange original{text_.size(), 0};
    TextRange selection{proposed.size(), 0};
    const std::string before = proposed;
    if (!formatter_->isPartialStringValid(proposed, selection, text_, original, why)) {
      // A refusal keeps the old text unless the formatter offered a replacement.
      if (proposed == before) return false;
    }
  }
  if (proposed == text_) return false;
  // Called while text_ still holds the old value; controlTextDidChange follows once the new one is
  // in place.
  if (delegate_) delegate_->controlTextDidBeginEditing(*this);
  text_ = std::move(proposed);
  if (delegate_) delegate_->controlTextDidChange(*this);
  return true;
}

bool ComboBox::chooseItem(std::size_t index) {
  if (index >= items_.size() || !isEnabled()) return false;
  // Compared before the set, which would make the two equal; picking the current item again
  // succeeds without a notice.
  const bool changed = items_[index] != stringValue();
  setStringValue(items_[index]);
  if (changed && delegate()) delegate()->controlTextDidChange(*this);
  return true;
}

void PopUpButton::addItem(std::string title, std::int64_t tag) {
  insertItem(std::move(title), items_.size(), tag);
}

void PopUpButton::insertItem(std::string title, std::size_t index, std::int64_t tag) {
  // An index past the end appends. The selection then sticks to its item: with 2 selected,
  // inserting at 1 or 2 moves it to 3, and inserting at 3 leaves it. With nothing selected, the
  // new item becomes the selection.
  index = std::min(index, items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), Item{std::move(title), tag});
  if (!selected_) {
    selected_ = index;
  } else if (*selected_ >= index) {
    ++*selected_;
  }
}

void PopUpButton::removeAllItems() {
  items_.clear();
  selected_.reset();
}

std::ptrdiff_t PopUpButton::indexOfItemWithTitle(std::string_view title) const {
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.title == title; });
  return it == items_.end() ? -1 : it - items_.begin();
}

std::ptrdiff_t PopUpButton::indexOfItemWithTag(std::int64_t tag) const {
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.tag == tag; });
  return it == items_.end() ? -1 : it - items_.begin();
}

void PopUpButton::selectItemAtIndex(std::ptrdiff_t index) {
  // An index out of range clears the selection, so the -1 of a failed indexOfItemWithTitle can be
  // passed straight in.
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
    selected_.reset();
  } else {
    selected_ = static_cast<std::size_t>(index);
  }
}

bool PopUpButton::chooseItem(std::size_t index) {
  if (!isEnabled() || isHidden() || index >= items_.size()) return false;
  selected_ = index;
  Control::performClick();
  return true;
}

Matrix::Matrix(std::string identifier, std::size_t rows, std::size_t columns)
    : Control(std::move(identifier)), rows_(rows), columns_(columns), cells_(rows * columns) {
  assert(rows > 0 && columns > 0);
  if (!cells_.empty()) cells_[0].state = true;
}

Matrix::Cell& Matrix::cellAt(std::size_t row, std::size_t column) {
  assert(row < rows_ && column < columns_);
  // Cells are stored row by row: with 3 columns, row 1, column 2 is cell 5.
  return cells_[row * columns_ + column];
}

const Matrix::Cell& Matrix::cellAt(std::size_t row, std::size_t column) const {
  assert(row < rows_ && column < columns_);
  return cells_[row * columns_ + column];
}

void Matrix::selectCellAt(std::size_t row, std::size_t column) {
  if (row >= rows_ || column >= columns_) return;
  selectedRow_ = row;
  selectedColumn_ = column;
  if (radio_) {
    for (Cell& cell : cells_) cell.state = false;
    cellAt(row, column).state = true;
  }
}

bool Matrix::clickCell(std::size_t row, std::size_t column) {
  if (row >= rows_ || column >= columns_) return false;
  if (!isEnabled() || isHidden() || !cellAt(row, column).enabled) return false;
  selectCellAt(row, column);
  return Control::performClick();
}

Window::Window(std::string identifier, std::string title)
    : identifier_(std::move(identifier)), title_(std::move(title)) {}

Window::~Window() {
  // A sheet that goes away while attached leaves its parent free for the next one.
  if (sheetParent_ && sheetParent_->attachedSheet_ == this) sheetParent_->attachedSheet_ = nullptr;
  if (attachedSheet_) attachedSheet_->sheetParent_ = nullptr;
}

void Window::adopt(std::unique_ptr<Control> control) {
  // Must hold because findControl returns the first match, which would hide a later control of the
  // same name.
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

std::vector<Control*> Window::controls() const {
  std::vector<Control*> all;
  all.reserve(controls_.size());
  for (const auto& control : controls_) all.push_back(control.get());
  return all;
}

bool beginSheetChecked(Window& sheet, Window& parent, Window::SheetEndHandler didEnd) {
  // One sheet per parent, one parent per sheet, and no window on itself. A refusal changes nothing
  // and never calls didEnd.
  if (parent.attachedSheet_ || sheet.sheetParent_ || &sheet == &parent) return false;
  parent.attachedSheet_ = &sheet;
  sheet.sheetParent_ = &parent;
  sheet.endHandler_ = std::move(didEnd);
  sheet.orderFront();
  userInterface().sheetDidBegin(sheet);
  return true;
}

void beginSheet(Window& sheet, Window& parent, Window::SheetEndHandler didEnd) {
  (void)beginSheetChecked(sheet, parent, std::move(didEnd));
}

void endSheet(Window& sheet, int returnCode) {
  Window* parent = sheet.sheetParent_;
  if (!parent) return;
  // Both links are cleared and the handler taken out before it runs, so it may attach a new sheet
  // to the same parent, and a second endSheet finds no parent and returns.
  parent->attachedSheet_ = nullptr;
  sheet.sheetParent_ = nullptr;
  Window::SheetEndHandler handler = std::move(sheet.endHandler_);
  sheet.endHandler_ = nullptr;
  if (handler) handler(sheet, returnCode);
  userInterface().sheetDidEnd(sheet, returnCode);
}

ModalSession::ModalSession(Window& window) : window_(window) {
  window_.orderFront();
  userInterface().modalSessionDidBegin(window_);
}

ModalSession::~ModalSession() { end(); }

void ModalSession::run() {
  if (open_) userInterface().runModalSession(window_);
}

void ModalSession::end() {
  if (!open_) return;
  // Cleared before the call out, so an explicit end() followed by the destructor reports the end
  // once.
  open_ = false;
  userInterface().modalSessionDidEnd(window_);
}

}  // namespace Platform::UI
