// Controls, windows and sheets as plain models. The front end builds its panel and sheets out of
// these objects and reads and sets them as a desktop program reads and sets its widgets; a host
// program (the terminal host, a test) finds them by identifier, shows them its own way, types
// into them and presses their buttons. A desktop window can later draw the same objects.
//
// Actions: a control's action is called by performClick() (a user's click or Return), never by
// the setters, which only change the value as a program does. Text typed by a user goes through
// TextField::typeText(), which asks the formatter and tells the delegate, as typing does.
//
// Sheets and modal sessions are started and ended here; the installed UserInterface service is
// told, so that it can show them and let the user act on them (see UserInterface::sheetDidBegin).
//
// Ownership: a Window owns its controls; a control refers to its window without owning it.
// Formatters are shared. Delegates and end handlers' targets are referenced, not owned.
// Threading: main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UI/Formatter.h"
#include "Platform/UI/UserInterface.h"

namespace Platform::UI {

class Control;
class TextField;

enum class TextColor { Black, Gray };

// Return codes a sheet may end with (any other integer is allowed too).
inline constexpr int kReturnCodeOK = 1;
inline constexpr int kReturnCodeCancel = 0;

class Control {
 public:
  using Action = std::function<void(Control& sender)>;

  explicit Control(std::string identifier) : identifier_(std::move(identifier)) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& identifier() const { return identifier_; }
  Window* window() const { return window_; }

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string text) { toolTip_ = std::move(text); }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }

  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  // Calls the action with this control as sender, as a click does. Nothing when the control is
  // disabled or hidden; returns whether the action ran.
  virtual bool performClick();

 private:
  friend class Window;
  std::string identifier_;
  Window* window_ = nullptr;
  bool enabled_ = true;
  bool hidden_ = false;
  std::string toolTip_;
  std::int64_t tag_ = 0;
  Action action_;
};

// A push button or a link-like button with a title.
class Button : public Control {
 public:
  using Control::Control;
  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

 private:
  std::string title_;
};

// A two-state checkbox. A click toggles the state, then calls the action.
class Checkbox : public Button {
 public:
  using Button::Button;
  bool state() const { return state_; }
  void setState(bool on) { state_ = on; }
  bool performClick() override;

 private:
  bool state_ = false;
};

// Told about edits typed into a text field.
class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual void controlTextDidBeginEditing(TextField& field) { (void)field; }
  virtual void controlTextDidChange(TextField& field) { (void)field; }
};

class TextField : public Control {
 public:
  using Control::Control;

  const std::string& stringValue() const { return text_; }
  // Sets the text as a program does: no formatter check, no delegate call.
  void setStringValue(std::string text) { text_ = std::move(text); }

  // Replaces the whole text as a user's typing does: the formatter judges the edit (it may refuse
  // it or replace the text), then the delegate hears of the change. Returns whether the field's
  // text changed; `why` (may be null) gets the formatter's reason for a refusal.
  bool typeText(const std::string& text, std::optional<std::string>* why = nullptr);

  void setFormatter(std::shared_ptr<const Formatter> formatter) { formatter_ = std::move(formatter); }
  const Formatter* formatter() const { return formatter_.get(); }
  void setDelegate(TextFieldDelegate* delegate) { delegate_ = delegate; }
  TextFieldDelegate* delegate() const { return delegate_; }

  // A password field never shows its text.
  bool isSecure() const { return secure_; }
  void setSecure(bool secure) { secure_ = secure; }
  bool isEditable() const { return editable_; }
  void setEditable(bool editable) { editable_ = editable; }
  TextColor textColor() const { return color_; }
  void setTextColor(TextColor color) { color_ = color; }
  // Short hint shown in an empty field.
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string text) { placeholder_ = std::move(text); }

 private:
  std::string text_;
  std::shared_ptr<const Formatter> formatter_;
  TextFieldDelegate* delegate_ = nullptr;
  bool secure_ = false;
  bool editable_ = true;
  TextColor color_ = TextColor::Black;
  std::string placeholder_;
};

// An editable text field with a list of choices.
class ComboBox : public TextField {
 public:
  using TextField::TextField;

  const std::vector<std::string>& items() const { return items_; }
  void addItem(std::string title) { items_.push_back(std::move(title)); }
  void removeAllItems() { items_.clear(); }
  std::size_t numberOfItems() const { return items_.size(); }
  // Picks item `index` as a user does: its title becomes the text (delegate told). False when out
  // of range.
  bool chooseItem(std::size_t index);

  std::size_t numberOfVisibleItems() const { return visibleItems_; }
  void setNumberOfVisibleItems(std::size_t count) { visibleItems_ = count; }
  bool hasVerticalScroller() const { return scroller_; }
  void setHasVerticalScroller(bool on) { scroller_ = on; }

 private:
  std::vector<std::string> items_;
  std::size_t visibleItems_ = 5;
  bool scroller_ = false;
};

// A popup button: a list of titled items with tags, one of them selected.
class PopUpButton : public Control {
 public:
  struct Item {
    std::string title;
    std::int64_t tag = 0;
  };
  using Control::Control;

  const std::vector<Item>& items() const { return items_; }
  std::size_t numberOfItems() const { return items_.size(); }
  void addItem(std::string title, std::int64_t tag = 0);
  // Inserts at `index` (clamped to the end). Selects it when the popup had no selection.
  void insertItem(std::string title, std::size_t index, std::int64_t tag = 0);
  void removeAllItems();
  // -1 when there is no item with that title / tag.
  std::ptrdiff_t indexOfItemWithTitle(std::string_view title) const;
  std::ptrdiff_t indexOfItemWithTag(std::int64_t tag) const;

  // The selection as a program sets it (no action). An index out of range clears it.
  void selectItemAtIndex(std::ptrdiff_t index);
  std::optional<std::size_t> indexOfSelectedItem() const { return selected_; }
  const Item* selectedItem() const { return selected_ ? &items_[*selected_] : nullptr; }
  std::string titleOfSelectedItem() const { return selected_ ? items_[*selected_].title : std::string(); }

  // A user's choice: selects the item, then calls the action. False when disabled or out of range.
  bool chooseItem(std::size_t index);

 private:
  std::vector<Item> items_;
  std::optional<std::size_t> selected_;
};

// A matrix of cells: as a radio group (one row per choice, rows enabled one by one) or as a row of
// on/off cells with one selected (the ranking stars).
class Matrix : public Control {
 public:
  struct Cell {
    bool state = false;
    bool enabled = true;
    std::string title;
  };
  Matrix(std::string identifier, std::size_t rows, std::size_t columns);

  std::size_t numberOfRows() const { return rows_; }
  std::size_t numberOfColumns() const { return columns_; }
  // REQUIRES: row < rows, column < columns.
  Cell& cellAt(std::size_t row, std::size_t column);
  const Cell& cellAt(std::size_t row, std::size_t column) const;

  // Selection as a program sets it (no action). In radio mode selecting a cell turns it on and
  // every other cell off. Out-of-range indices are ignored.
  void selectCellAt(std::size_t row, std::size_t column);
  std::size_t selectedRow() const { return selectedRow_; }
  std::size_t selectedColumn() const { return selectedColumn_; }

  bool isRadio() const { return radio_; }
  void setRadio(bool radio) { radio_ = radio; }

  // A user's click on a cell: nothing when the matrix or the cell is disabled; otherwise selects it
  // and calls the action. Returns whether the action ran.
  bool clickCell(std::size_t row, std::size_t column);

 private:
  std::size_t rows_;
  std::size_t columns_;
  std::vector<Cell> cells_;
  std::size_t selectedRow_ = 0;
  std::size_t selectedColumn_ = 0;
  bool radio_ = true;
};

// A bar (determinate or not) or a spinner.
class ProgressIndicator : public Control {
 public:
  using Control::Control;
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  double doubleValue() const { return value_; }
  void setMinValue(double v) { min_ = v; }
  void setMaxValue(double v) { max_ = v; }
  void setDoubleValue(double v) { value_ = v; }
  void incrementBy(double delta) { value_ += delta; }
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool on) { indeterminate_ = on; }
  bool usesThreadedAnimation() const { return threaded_; }
  void setUsesThreadedAnimation(bool on) { threaded_ = on; }
  bool isAnimating() const { return animating_; }
  void startAnimation() { animating_ = true; }
  void stopAnimation() { animating_ = false; }

 private:
  double min_ = 0;
  double max_ = 100;
  double value_ = 0;
  bool indeterminate_ = true;
  bool threaded_ = false;
  bool animating_ = false;
};

// A window, a sheet or a panel's box: a titled set of controls.
class Window {
 public:
  using SheetEndHandler = std::function<void(Window& sheet, int returnCode)>;

  explicit Window(std::string identifier, std::string title = {});
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  // Creates a control owned by this window; identifiers are unique within a window (REQUIRES).
  template <typename T, typename... Args>
  T& add(std::string identifier, Args&&... args) {
    auto control = std::make_unique<T>(std::move(identifier), std::forward<Args>(args)...);
    T& ref = *control;
    adopt(std::move(control));
    return ref;
  }
  // The control with that identifier and type; null when absent or of another type.
  template <typename T = Control>
  T* find(std::string_view identifier) const {
    return dynamic_cast<T*>(findControl(identifier));
  }
  // Every control in the order they were added.
  std::vector<Control*> controls() const;

  bool isVisible() const { return visible_; }
  void orderFront() { visible_ = true; }
  void orderOut() { visible_ = false; }

  // The control that has the keyboard focus (null for none).
  Control* firstResponder() const { return firstResponder_; }
  void makeFirstResponder(Control* control) { firstResponder_ = control; }

  // The window this sheet is attached to while it is up; null otherwise.
  Window* sheetParent() const { return sheetParent_; }
  Window* attachedSheet() const { return attachedSheet_; }

 private:
  friend bool beginSheetChecked(Window&, Window&, SheetEndHandler);
  friend void endSheet(Window&, int);
  void adopt(std::unique_ptr<Control> control);
  Control* findControl(std::string_view identifier) const;

  std::string identifier_;
  std::string title_;
  std::vector<std::unique_ptr<Control>> controls_;
  Control* firstResponder_ = nullptr;
  bool visible_ = false;
  Window* sheetParent_ = nullptr;
  Window* attachedSheet_ = nullptr;
  SheetEndHandler endHandler_;
};

// Attaches `sheet` to `parent` and shows it; the service hears of it (sheetDidBegin). When a sheet
// is already attached to `parent`, the new one is refused (false). `didEnd` runs once, from
// endSheet().
bool beginSheetChecked(Window& sheet, Window& parent, Window::SheetEndHandler didEnd);
void beginSheet(Window& sheet, Window& parent, Window::SheetEndHandler didEnd);
// Ends an attached sheet: detaches it, calls its end handler with `returnCode`, then tells the
// service (sheetDidEnd). The sheet stays visible until someone calls orderOut(). Nothing when the
// sheet is not attached.
void endSheet(Window& sheet, int returnCode);

// A modal session for a window: while it is open the window is shown and runModalSession lets the
// service draw it. Session objects are owned by the caller.
class ModalSession {
 public:
  explicit ModalSession(Window& window);
  ~ModalSession();  // ends the session if still open
  ModalSession(const ModalSession&) = delete;
  ModalSession& operator=(const ModalSession&) = delete;
  Window& window() const { return window_; }
  bool isOpen() const { return open_; }
  // One pass of the session: the service draws the window.
  void run();
  void end();

 private:
  Window& window_;
  bool open_ = true;
};

}  // namespace Platform::UI
