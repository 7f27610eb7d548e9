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
// - While the progress sheet is up, a run-loop timer reads its bar and message and the bytes the
//   exporter has sent, and redraws the progress display.
// - Addresses are opened with xdg-open only when a display is present; the host prints the album's
//   address itself.
//
// Ownership: refers to the exporter, the progress display and the streams, owned by the host.
// Threading: main thread only.
#pragma once

#include <iosfwd>
#include <functional>
#include <optional>
#include <string>

#include "Platform/RunLoop.h"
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

  // Follows `exporter`'s phases: the batch has started once the exporter is Uploading (or
  // Finishing, when no item had to be sent).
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
  // Items of this export's batch that were processed (uploaded or failed), from the progress
  // sheet's bar, and those that failed (refused by the service, or unreadable at their turn).
  std::uint32_t itemsProcessed() const;
  std::uint32_t itemsFailed();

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
  void noteCounts();
  void startProgressTimer();
  void stopProgressTimer();
  void pollProgress();

  std::ostream& err_;
  ProgressDisplay& progress_;
  SheetAnswers answers_;
  OrvaneGallery_iPhotoExporter* exporter_ = nullptr;
  std::optional<std::string> requested_;
  bool missingAnswer_ = false;
  int attempts_ = 0;
  bool passwordUsed_ = false;
  std::size_t alerts_ = 0;
  Platform::TimerHandle progressTimer_;
  bool batchStarted_ = false;
  double batchStart_ = 0;
  double sheetStart_ = 0;
  std::uint32_t failedSeen_ = 0;
};

}  // namespace gallery_export
