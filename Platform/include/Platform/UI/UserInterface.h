// The user-interface service: modal alerts, the system beep, opening an address in the browser and
// the selection of the field being edited. Code above the platform layer never talks to a terminal
// or a window system directly; it asks the process-wide service returned by userInterface().
//
// Threading: main thread only, like everything that shows something to the user. A modal alert
// returns to its caller once the user has chosen a button; a windowed service waits for that in
// a nested run of the run loop (runModalLoop), so everything else goes on meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Platform::UI {

// A window of the host program (defined with the controls); alerts and sheets may name one as
// their parent.
class Window;

enum class AlertStyle { Informational, Warning, Critical };

// One modal alert. `buttons` lists the button titles from left to right; an empty list shows one
// "OK" button. `defaultButton` is the index of the button taken by Return (or when nobody can be
// asked); an index outside the list means the first button.
struct Alert {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::size_t defaultButton = 0;
  AlertStyle style = AlertStyle::Warning;

  // The titles actually shown (never empty) and the default's valid index.
  std::vector<std::string> shownButtons() const;
  std::size_t effectiveDefault() const;
};

// A range of text in UTF-16 code units, as text fields count them.
struct TextRange {
  std::size_t location = 0;
  std::size_t length = 0;
  bool operator==(const TextRange&) const = default;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Shows `alert` modally and returns the index of the chosen button in alert.shownButtons().
  virtual std::size_t runModalAlert(const Alert& alert) = 0;
  // Sounds the system beep.
  virtual void beep() = 0;
  // Opens `url` in the user's web browser. Returns false when it could not be handed on.
  virtual bool openURL(const std::string& url) = 0;
  // Sets the selection of the key window's field editor (the field being typed into).
  virtual void setFieldEditorSelection(TextRange range) = 0;

  // A sheet was attached to a window (Platform/UI/Controls.h). The service shows it and lets the
  // user act on it: type into its fields and press its buttons, later, from the run loop, as a
  // user would (never from inside this call). The default does nothing.
  virtual void sheetDidBegin(Window& sheet) { (void)sheet; }
  // A sheet ended with `returnCode` (after its end handler ran).
  virtual void sheetDidEnd(Window& sheet, int returnCode) { (void)sheet; (void)returnCode; }
  // A modal session began, ran one pass, or ended for `window`.
  virtual void modalSessionDidBegin(Window& window) { (void)window; }
  virtual void runModalSession(Window& window) { (void)window; }
  virtual void modalSessionDidEnd(Window& window) { (void)window; }
};

// The process-wide service. Until a program installs one, a TerminalUserInterface on standard
// input and standard error is used.
UserInterface& userInterface();

// Installs `ui` (not owned; must outlive its use) and returns the previous one; nullptr restores the
// built-in terminal service.
UserInterface* setUserInterface(UserInterface* ui);

// Installs a service for the life of a scope (tests, a host program's main).
class ScopedUserInterface {
 public:
  explicit ScopedUserInterface(UserInterface& ui) : previous_(setUserInterface(&ui)) {}
  ~ScopedUserInterface() { setUserInterface(previous_); }
  ScopedUserInterface(const ScopedUserInterface&) = delete;
  ScopedUserInterface& operator=(const ScopedUserInterface&) = delete;

 private:
  UserInterface* previous_;
};

// Waits in a nested run of the current run loop, in ModalPanel mode, until `answered` holds (it is
// looked at after every pass): an alert or modal window that a window system shows keeps being
// drawn meanwhile, and transfers, timers and queued work go on. A windowed service's
// runModalAlert shows its alert, then waits here for the user's answer.
void runModalLoop(const std::function<bool()>& answered);

// Opens `url` with the desktop's default application for its scheme, without waiting: GIO's launch,
// whose result `done` (may be empty) hears from the run loop once it is known. For a service with
// a window, whose run loop delivers GLib's main context (RunLoop::integrateGlibMainContext). False
// for an empty address.
bool launchDefaultApplication(const std::string& url, std::function<void(bool ok)> done = {});

// Alerts as text on a terminal. A question is answered by the button's number or title; an empty
// line, end of input or `assumeDefault` takes the default button. The beep is the terminal bell.
// Addresses are opened with the `openCommand` program (searched in PATH, run without a shell) when
// it is present, else printed for the user to open. openURL does not wait for the program: it is
// reaped from the run loop when it exits, and the address is printed then if it failed.
class TerminalUserInterface : public UserInterface {
 public:
  struct Options {
    bool assumeDefault = false;          // never ask: every alert takes its default button
    std::istream* in = nullptr;          // nullptr: standard input
    std::ostream* out = nullptr;         // nullptr: standard error
    std::string openCommand = "xdg-open";
  };

  TerminalUserInterface();
  explicit TerminalUserInterface(Options options);

  std::size_t runModalAlert(const Alert& alert) override;
  void beep() override;
  bool openURL(const std::string& url) override;
  void setFieldEditorSelection(TextRange range) override;

  // Full path of `program` found through PATH (or `program` itself when it holds a "/" and is
  // executable); none when absent.
  static std::optional<std::string> findProgram(const std::string& program);

 private:
  std::istream& in() const;
  std::ostream& out() const;
  Options options_;
  // Openers still running hold a weak reference: one that fails after this service has gone
  // prints nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A scripted service for tests: records every alert, beep, opened address and selection, and
// answers alerts from a queue of scripted choices (the default button once the queue is empty).
class ScriptedUserInterface : public UserInterface {
 public:
  struct ShownAlert {
    Alert alert;
    std::size_t chosen = 0;
  };

  // The next alert chooses the button with this index / title (a title not shown takes the default).
  void answerNext(std::size_t buttonIndex);
  void answerNext(const std::string& buttonTitle);

  std::size_t runModalAlert(const Alert& alert) override;
  void beep() override { ++beeps_; }
  bool openURL(const std::string& url) override;
  void setFieldEditorSelection(TextRange range) override { selections_.push_back(range); }

  // What openURL answers (true by default).
  void setOpenURLResult(bool ok) { openResult_ = ok; }

  // What the user does with a sheet: run once for the next sheet with this identifier that
  // begins, queued on the current run loop (so it runs after beginSheet has returned). Responders
  // for one identifier run in the order they were added; a sheet without one stays up.
  using SheetResponder = std::function<void(Window& sheet)>;
  void respondToSheet(const std::string& identifier, SheetResponder responder);
  void sheetDidBegin(Window& sheet) override;
  void sheetDidEnd(Window& sheet, int returnCode) override;
  void modalSessionDidBegin(Window& window) override;
  void modalSessionDidEnd(Window& window) override { (void)window; ++modalSessionEnds_; }

  struct SheetEvent {
    std::string identifier;
    bool began = true;       // false: ended
    int returnCode = 0;      // when ended
  };
  const std::vector<SheetEvent>& sheetEvents() const { return sheetEvents_; }
  const std::vector<std::string>& modalSessions() const { return modalSessions_; }
  int modalSessionEnds() const { return modalSessionEnds_; }
  std::size_t pendingSheetResponders() const { return responders_.size(); }

  const std::vector<ShownAlert>& alerts() const { return alerts_; }
  int beeps() const { return beeps_; }
  const std::vector<std::string>& openedURLs() const { return opened_; }
  const std::vector<TextRange>& fieldEditorSelections() const { return selections_; }
  void clear();

 private:
  struct Answer {
    std::optional<std::size_t> index;
    std::string title;
  };
  std::vector<Answer> answers_;
  std::vector<ShownAlert> alerts_;
  std::vector<std::string> opened_;
  std::vector<TextRange> selections_;
  std::vector<std::pair<std::string, SheetResponder>> responders_;
  std::vector<SheetEvent> sheetEvents_;
  std::vector<std::string> modalSessions_;
  int beeps_ = 0;
  int modalSessionEnds_ = 0;
  bool openResult_ = true;
};

}  // namespace Platform::UI
