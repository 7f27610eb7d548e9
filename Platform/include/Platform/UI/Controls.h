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
// Observers: every control and window tells its observers of each change of what it shows (its
// value, enabled or hidden state, items, title, selection, ...), whether a program or a user made
// it, so that a view follows the model without polling. A setter that changes nothing tells
// nobody. An observer may remove itself or others, change the control again (observers hear of
// that change in turn) or destroy the control's window through Window::release().
//
// Modal runs: Window::runModal() waits in a nested run of the current run loop (ModalPanel mode),
// so a window keeps drawing and transfers go on; closing the window (performClose) ends the run
// with Cancel, as it cancels an attached sheet.
//
// Ownership: a Window owns its controls; a control refers to its window without owning it.
// Formatters are shared. Delegates and end handlers' targets are referenced, not owned. A window
// handed to Window::release() while a nested run uses it (its modal run, a click on one of its
// controls) is destroyed when the last such run has returned.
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
class Matrix;
class TextField;

// What changed about a control, as its observers are told.
enum class ControlProperty {
  Value,       // text, checkbox state, progress value
  Enabled,
  Hidden,
  Items,       // combo box or popup items
  Title,       // button title
  Selection,   // popup selected item, matrix selected cell
  Cells,       // a matrix cell's state, enabled state or title
  Range,       // progress minimum or maximum
  Animation,   // progress animation started or stopped
  Appearance,  // tool tip, placeholder, secure, editable, colour, indeterminate, visible items...
};

// What changed about a window.
enum class WindowProperty { Title, Visible, Sheet, Closed };

// Names an observer for removal. Zero is "none".
struct ObserverHandle {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

namespace detail {
// Observers of one object, safe against changes made while they are being told: an observer
// removed meanwhile is not called, one added meanwhile is called from the next change on, and
// the object may be destroyed by an observer (telling stops).
template <typename Subject, typename Property>
class Observers {
 public:
  using Fn = std::function<void(Subject&, Property)>;
  ~Observers() {
    if (dying_) *dying_ = true;
  }
  ObserverHandle add(Fn fn) {
    const std::uint64_t id = nextId_++;
    list_.push_back({id, std::make_shared<Fn>(std::move(fn))});
    return ObserverHandle{id};
  }
  bool remove(ObserverHandle handle) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->first == handle.id) {
        list_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::size_t size() const { return list_.size(); }
  // Tells every observer; false when the subject was destroyed meanwhile.
  bool tell(Subject& subject, Property property) {
    if (list_.empty()) return true;
    const auto snapshot = list_;
    bool destroyed = false;
    bool* const outer = dying_;
    dying_ = &destroyed;
    for (const auto& [id, fn] : snapshot) {
      if (!contains(id)) continue;
      (*fn)(subject, property);
      if (destroyed) {
        if (outer) *outer = true;
        return false;
      }
    }
    dying_ = outer;
    return true;
  }

 private:
  bool contains(std::uint64_t id) const {
    for (const auto& entry : list_) {
      if (entry.first == id) return true;
    }
    return false;
  }
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Fn>>> list_;
  std::uint64_t nextId_ = 1;
  bool* dying_ = nullptr;
};
}  // namespace detail

enum class TextColor { Black, Gray };

// Return codes a sheet may end with (any other integer is allowed too).
inline constexpr int kReturnCodeOK = 1;
inline constexpr int kReturnCodeCancel = 0;

class Control {
 public:
  using Action = std::function<void(Control& sender)>;
  using Observer = std::function<void(Control& control, ControlProperty what)>;

  explicit Control(std::string identifier) : identifier_(std::move(identifier)) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& identifier() const { return identifier_; }
  Window* window() const { return window_; }

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { update(enabled_, enabled, ControlProperty::Enabled); }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { update(hidden_, hidden, ControlProperty::Hidden); }
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string text) { update(toolTip_, std::move(text), ControlProperty::Appearance); }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }

  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  // Calls the action with this control as sender, as a click does. Nothing when the control is
  // disabled or hidden; returns whether the action ran.
  virtual bool performClick();

  // Observers hear of every change from now on (see the top of this file).
  ObserverHandle addObserver(Observer observer) { return observers_.add(std::move(observer)); }
  bool removeObserver(ObserverHandle handle) { return observers_.remove(handle); }
  std::size_t observerCount() const { return observers_.size(); }

 protected:
  // Tells the observers; false when the control was destroyed meanwhile (return at once then).
  bool changed(ControlProperty what) { return observers_.tell(*this, what); }
  // Sets `field` and tells of it when the value differs.
  template <typename T, typename U>
  bool update(T& field, U&& value, ControlProperty what) {
    if (field == value) return false;
    field = std::forward<U>(value);
    changed(what);
    return true;
  }
  // Calls the action while the window counts as in use (Window::release waits for it).
  bool runAction();

 private:
  friend class Window;
  detail::Observers<Control, ControlProperty> observers_;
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
  void setTitle(std::string title) { update(title_, std::move(title), ControlProperty::Title); }

 private:
  std::string title_;
};

// A two-state checkbox. A click toggles the state, then calls the action.
class Checkbox : public Button {
 public:
  using Button::Button;
  bool state() const { return state_; }
  void setState(bool on) { update(state_, on, ControlProperty::Value); }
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
  // Observers are told.
  void setStringValue(std::string text) { update(text_, std::move(text), ControlProperty::Value); }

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
  void setSecure(bool secure) { update(secure_, secure, ControlProperty::Appearance); }
  bool isEditable() const { return editable_; }
  void setEditable(bool editable) { update(editable_, editable, ControlProperty::Appearance); }
  TextColor textColor() const { return color_; }
  void setTextColor(TextColor color) { update(color_, color, ControlProperty::Appearance); }
  // Short hint shown in an empty field.
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string text) { update(placeholder_, std::move(text), ControlProperty::Appearance); }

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
  void addItem(std::string title) {
    items_.push_back(std::move(title));
    changed(ControlProperty::Items);
  }
  void removeAllItems() {
    if (items_.empty()) return;
    items_.clear();
    changed(ControlProperty::Items);
  }
  std::size_t numberOfItems() const { return items_.size(); }
  // Picks item `index` as a user does: its title becomes the text (delegate told). False when out
  // of range.
  bool chooseItem(std::size_t index);

  std::size_t numberOfVisibleItems() const { return visibleItems_; }
  void setNumberOfVisibleItems(std::size_t count) { update(visibleItems_, count, ControlProperty::Appearance); }
  bool hasVerticalScroller() const { return scroller_; }
  void setHasVerticalScroller(bool on) { update(scroller_, on, ControlProperty::Appearance); }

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
  // A cell's field: reads as its value; an assignment that changes it tells the matrix's
  // observers (Cells). A copied cell belongs to no matrix.
  template <typename T>
  class CellField {
   public:
    CellField() = default;
    explicit CellField(T value) : value_(std::move(value)) {}
    CellField(const CellField& other) : value_(other.value_) {}
    CellField& operator=(const CellField& other) { return *this = other.value_; }
    CellField& operator=(T value);
    operator const T&() const { return value_; }
    const T& get() const { return value_; }
    friend bool operator==(const CellField& a, const T& b) { return a.value_ == b; }

   private:
    friend class Matrix;
    Matrix* owner_ = nullptr;
    T value_{};
  };
  struct Cell {
    CellField<bool> state{false};
    CellField<bool> enabled{true};
    CellField<std::string> title;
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
  void setRadio(bool radio) { update(radio_, radio, ControlProperty::Appearance); }

  // A user's click on a cell: nothing when the matrix or the cell is disabled; otherwise selects it
  // and calls the action. Returns whether the action ran.
  bool clickCell(std::size_t row, std::size_t column);

 private:
  template <typename T>
  friend class CellField;
  void cellChanged() { changed(ControlProperty::Cells); }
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
  void setMinValue(double v) { update(min_, v, ControlProperty::Range); }
  void setMaxValue(double v) { update(max_, v, ControlProperty::Range); }
  void setDoubleValue(double v) { update(value_, v, ControlProperty::Value); }
  void incrementBy(double delta) { update(value_, value_ + delta, ControlProperty::Value); }
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool on) { update(indeterminate_, on, ControlProperty::Appearance); }
  bool usesThreadedAnimation() const { return threaded_; }
  void setUsesThreadedAnimation(bool on) { update(threaded_, on, ControlProperty::Appearance); }
  bool isAnimating() const { return animating_; }
  void startAnimation() { update(animating_, true, ControlProperty::Animation); }
  void stopAnimation() { update(animating_, false, ControlProperty::Animation); }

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
  using Observer = std::function<void(Window& window, WindowProperty what)>;

  explicit Window(std::string identifier, std::string title = {});
  // Virtual: a window of a derived kind may be handed to release() as a Window.
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string title);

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
  void orderFront() { setVisible(true); }
  void orderOut() { setVisible(false); }

  // The control that has the keyboard focus (null for none).
  Control* firstResponder() const { return firstResponder_; }
  void makeFirstResponder(Control* control) { firstResponder_ = control; }

  // The window this sheet is attached to while it is up; null otherwise.
  Window* sheetParent() const { return sheetParent_; }
  Window* attachedSheet() const { return attachedSheet_; }

  // Observers hear of title, visibility and sheet changes, and of performClose (Closed).
  ObserverHandle addObserver(Observer observer) { return observers_.add(std::move(observer)); }
  bool removeObserver(ObserverHandle handle) { return observers_.remove(handle); }

  // Shows the window and waits in a nested run of the current run loop (ModalPanel mode) until
  // stopModal() is called or the window is closed (Cancel). The service hears of it as a modal
  // session. Returns the code given to stopModal().
  int runModal();
  void stopModal(int returnCode);
  bool isRunningModal() const { return !modalRuns_.empty(); }

  // A user's close of the window: an attached sheet ends with Cancel, the innermost modal run of
  // the window ends with Cancel, the window is ordered out and its observers hear Closed.
  void performClose();

  // Nested runs that use the window now (its modal runs, actions of its controls in progress).
  int useCount() const { return uses_; }
  // Destroys the window now, or once no nested run uses it any more.
  static void release(std::unique_ptr<Window> window);

 private:
  friend class Control;
  friend class ModalSession;
  // Counts a use of the window for the life of a scope; the last use ends a pending release.
  class Use {
   public:
    explicit Use(Window& window) : window_(window) { ++window_.uses_; }
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Window& window_;
  };
  void setVisible(bool visible);
  void tell(WindowProperty what) { observers_.tell(*this, what); }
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
  std::vector<std::optional<int>*> modalRuns_;  // innermost last
  int uses_ = 0;
  std::unique_ptr<Window> releasePending_;  // this window, once released while in use
  detail::Observers<Window, WindowProperty> observers_;
};

template <typename T>
Matrix::CellField<T>& Matrix::CellField<T>::operator=(T value) {
  if (value_ == value) return *this;
  value_ = std::move(value);
  if (owner_) owner_->cellChanged();
  return *this;
}

// Attaches `sheet` to `parent` and shows it; the service hears of it (sheetDidBegin). When a sheet
// is already attached to `parent`, the new one is refused (false). `didEnd` runs once, from
// endSheet().
bool beginSheetChecked(Window& sheet, Window& parent, Window::SheetEndHandler didEnd);
void beginSheet(Window& sheet, Window& parent, Window::SheetEndHandler didEnd);
// Ends an attached sheet: detaches it, calls its end handler with `returnCode`, then tells the
// service (sheetDidEnd). The sheet stays visible until someone calls orderOut(). Nothing when the
// sheet is not attached.
void endSheet(Window& sheet, int returnCode);

// A modal session for a window: while it is open the window is shown, and each run() draws it
// (the service's runModalSession) and delivers one pass of the current run loop in ModalPanel
// mode, without waiting. An open session counts as a use of its window: a window released
// meanwhile goes when the session ends. Session objects are owned by the caller.
class ModalSession {
 public:
  explicit ModalSession(Window& window);
  ~ModalSession();  // ends the session if still open
  ModalSession(const ModalSession&) = delete;
  ModalSession& operator=(const ModalSession&) = delete;
  Window& window() const { return window_; }
  bool isOpen() const { return open_; }
  // One pass of the session: the service draws the window, then whatever is ready for the
  // ModalPanel mode (queued work, fd events, timers and performs that are due) is delivered.
  // Nothing once the session has ended.
  void run();
  void end();

 private:
  Window& window_;
  bool open_ = true;
  std::optional<Window::Use> use_;
};

}  // namespace Platform::UI
