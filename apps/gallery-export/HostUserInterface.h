// The user-interface service of gallery-export: the exporter's alerts, sheets and progress on a
// terminal (or a pipe).
//
// - Alerts are printed as "gallery-export: TITLE: MESSAGE", with their buttons as numbered
//   choices when there is more than one; the user picks one, or the default is taken (--yes, or
//   when standard input is not a terminal).
// - The account sheets are answered as a user would answer them: when a sheet begins, the filling
//   of its fields (from the options, else from prompts; the password without echo) and the press
//   of its sign-in button are queued on the run loop. A sheet whose sign-in fails is asked again
//   (prompts) or cancelled (no prompts).
// - While the progress sheet is up, the display follows it: a change of its title, message or bar
//   (their observers) and the exporter's phase (its observer) ask for a redraw, made from the
//   run loop's next pass with the exporter's counts, at most ten times a second. Nothing is
//   looked at while nothing changes.
// - Addresses are opened with xdg-open only when a display is present; the host prints the album's
//   address itself.
//
// Ownership: refers to the exporter, the progress display and the streams, owned by the host.
// Threading: main thread only.
#pragma once

#include <iosfwd>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OVExportPhase.h"
#include "Platform/RunLoop.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/UserInterface.h"
#include "ProgressDisplay.h"

class OrvaneGallery_iPhotoExporter;

namespace gallery_export {

// What the options say for the account sheets.
struct SheetAnswers {
  std::optional<std::string> account;
  std::optional<std::string> password;  // read from standard input at start
  std::optional<std::string> firstName;
  bool offers = false;
  bool agreeTos = false;
  std::optional<bool> rememberPassword;
  bool prompts = false;  // questions may be asked (standard input is a terminal, no --yes)
};

class HostUserInterface : public Platform::UI::TerminalUserInterface {
 public:
  HostUserInterface(std::ostream& err, ProgressDisplay& progress, SheetAnswers answers);
  ~HostUserInterface() override;
  HostUserInterface(const HostUserInterface&) = delete;
  HostUserInterface& operator=(const HostUserInterface&) = delete;

  // Follows `exporter`'s phases (the batch has started once the exporter is Uploading, or
  // Finishing when no item had to be sent) and its progress sheet's controls. Null detaches: the
  // observers are removed (do so while the exporter still lives).
  void attach(OrvaneGallery_iPhotoExporter* exporter);

  std::size_t runModalAlert(const Platform::UI::Alert& alert) override;
  // Gives the line shown for an alert in place of its title and message, when it can tell more
  // (none: the alert as it is).
  using AlertExplainer = std::function<std::optional<std::string>(const Platform::UI::Alert&)>;
  void setAlertExplainer(AlertExplainer explainer) { explainer_ = std::move(explainer); }
  bool openURL(const std::string& url) override;
  void sheetDidBegin(Platform::UI::Window& sheet) override;
  void sheetDidEnd(Platform::UI::Window& sheet, int returnCode) override;
  void modalSessionDidBegin(Platform::UI::Window& window) override;

  // Prints a message line (through the progress display, so that the bar stays whole).
  void message(const std::string& text);

  // The address the exporter asked to open (none when it opened nothing).
  const std::optional<std::string>& requestedAddress() const { return requested_; }
  // An account sheet could not be answered because an option was missing (no prompts allowed).
  bool missingAnswer() const { return missingAnswer_; }
  // The number of alerts shown.
  std::size_t alertCount() const { return alerts_; }
  // Items of this export's batch that were processed (uploaded or failed), and those that failed
  // (refused by the service, or unreadable at their turn): the exporter's counts.
  std::uint32_t itemsProcessed() const;
  std::uint32_t itemsFailed() const;

  // One line typed by the user after `prompt` (no echo when `secret` and standard input is a
  // terminal); none at end of input.
  std::optional<std::string> ask(const std::string& prompt, bool secret);

 private:
  AlertExplainer explainer_;
  void answerSheet(Platform::UI::Window& sheet);
  bool answerExistingAccount(Platform::UI::Window& sheet);
  bool answerNewAccount(Platform::UI::Window& sheet);
  void cancelSheet(Platform::UI::Window& sheet);
  // Types `text` into the field as a user does; false (with a message) when the field refuses it.
  bool type(Platform::UI::Window& sheet, const char* identifier, const std::string& text, const char* what);
  void setCheckbox(Platform::UI::Window& sheet, const char* identifier, bool on);
  void phaseChanged(OVExportPhase next);
  // Something the display shows has changed: a redraw is queued (or timed, right after one).
  void progressChanged();
  void cancelRedraw();
  void drawProgress();

  std::ostream& err_;
  ProgressDisplay& progress_;
  SheetAnswers answers_;
  OrvaneGallery_iPhotoExporter* exporter_ = nullptr;
  std::optional<std::string> requested_;
  bool missingAnswer_ = false;
  int attempts_ = 0;
  bool passwordUsed_ = false;
  std::size_t alerts_ = 0;
  std::size_t phaseObserver_ = 0;
  std::vector<std::pair<Platform::UI::Control*, Platform::UI::ObserverHandle>> controlObservers_;
  bool sheetUp_ = false;
  bool batchStarted_ = false;
  double batchStart_ = 0;
  // The redraw: queued or timed once, whatever the number of changes meanwhile.
  bool redrawPending_ = false;
  std::uint64_t redrawGeneration_ = 0;  // of the pending redraw; a cancel moves it on
  Platform::TimerHandle redrawTimer_;
  double lastDraw_ = -1e9;
  // Work queued on the run loop cannot be taken back: it finds this gone with the service.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace gallery_export
