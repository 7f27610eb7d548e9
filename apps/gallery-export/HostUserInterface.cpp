#include "HostUserInterface.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "ExportItems.h"
#include "OrvaneGallery_iPhotoExporter.h"
#include "Platform/UI/Controls.h"

namespace gallery_export {

namespace {

// Redraws follow changes, but no closer together than this (a batch of small items changes the
// sheet many times a second).
constexpr double kMinRedrawInterval = 0.1;
constexpr int kSignInAttempts = 3;
constexpr const char* kPrefix = "gallery-export: ";

// The steady clock has an arbitrary origin, so only differences between two readings mean
// anything. In return, a change of the system time during an upload cannot distort the elapsed
// seconds or the rate.
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Text of blanks alone gives an empty string, which the callers treat as no answer. Blanks inside
// the text stay: "  a b " becomes "a b".
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// Alert texts may carry file names and the service's words: control characters other than line
// breaks and tabs (an escape sequence, a carriage return) are shown, not sent to the terminal.
std::string shownText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Where plain char is signed, a UTF-8 byte of 0x80 or above is negative and would pass the <
    // 0x20 test; the cast keeps accented letters from being escaped. An escape byte comes out as
    // the four characters \x1b.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

bool displayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value && *value) return true;
  }
  return false;
}

Platform::UI::TerminalUserInterface::Options terminalOptions(std::ostream& err, bool prompts) {
  Platform::UI::TerminalUserInterface::Options options;
  options.assumeDefault = !prompts;
  options.out = &err;
  return options;
}

}  // namespace

// The base class is initialised first, so answers.prompts is read before answers is moved into
// answers_ by the last initialiser. err and progress are held by reference and must outlive this
// object.
HostUserInterface::HostUserInterface(std::ostream& err, ProgressDisplay& progress, SheetAnswers answers)
    : TerminalUserInterface(terminalOptions(err, answers.prompts)),
      err_(err),
      progress_(progress),
      answers_(std::move(answers)) {}

HostUserInterface::~HostUserInterface() {
  cancelRedraw();
  // The password read at start lives no longer than the run.
  if (answers_.password) std::fill(answers_.password->begin(), answers_.password->end(), '\0');
}

void HostUserInterface::message(const std::string& text) { progress_.message(text); }

std::optional<std::string> HostUserInterface::ask(const std::string& prompt, bool secret) {
  // The bar is cleared first, so the prompt starts on an empty line; the next update() draws the
  // bar again.
  progress_.pause();
  err_ << prompt << std::flush;
  termios saved{};
  // Echo is touched only when the current settings could be read, since they are needed to restore
  // the terminal afterwards. With piped input the line is read as it comes.
  const bool quiet = secret && ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho);
  }
  std::string line;
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either, so the line break is written here. This and the
    // restore run before the end-of-input check, so a failed read also gives the echo back.
    err_ << '\n' << std::flush;
  }
  // End of input gives nullopt, while a bare Enter gives an empty string; callers rely on the
  // difference. A last line without a line break still counts as a line.
  if (!ok) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- Alerts ------------------------------------------------------------------------------------

std::uint32_t HostUserInterface::itemsProcessed() const { return exporter_ ? exporter_->exportCounts().finished : 0; }

std::uint32_t HostUserInterface::itemsFailed() const { return exporter_ ? exporter_->exportCounts().failed : 0; }

void HostUserInterface::attach(OrvaneGallery_iPhotoExporter* exporter) {
  if (exporter_) {
    exporter_->removePhaseObserver(phaseObserver_);
    for (auto& [control, handle] : controlObservers_) control->removeObserver(handle);
  }
  controlObservers_.clear();
  phaseObserver_ = 0;
  cancelRedraw();
  exporter_ = exporter;
  if (!exporter_) return;
  phaseObserver_ = exporter_->addPhaseObserver([this](OVExportPhase, OVExportPhase next) { phaseChanged(next); });
  // What the display shows of the sheet: its title, its message, its bar (how far, of how many,
  // shown or not).
  Platform::UI::Window& sheet = exporter_->progressSheet();
  for (const char* identifier : {"myProgressTitle", "myProgressMessage", "myProgressBar"}) {
    Platform::UI::Control* control = sheet.find(identifier);
    if (!control) continue;
    const Platform::UI::ObserverHandle handle =
        control->addObserver([this](Platform::UI::Control&, Platform::UI::ControlProperty what) {
          using P = Platform::UI::ControlProperty;
          if (what == P::Value || what == P::Title || what == P::Hidden || what == P::Range) progressChanged();
        });
    controlObservers_.emplace_back(control, handle);
  }
}

void HostUserInterface::phaseChanged(OVExportPhase next) {
  if (next == OVExportPhase::Checking) batchStarted_ = false;
  if (!batchStarted_ && (next == OVExportPhase::Uploading || next == OVExportPhase::Finishing)) {
    batchStarted_ = true;
    batchStart_ = monotonicSeconds();
    progressChanged();  // from now on the bar, not the sheet's message
  }
}

std::size_t HostUserInterface::runModalAlert(const Platform::UI::Alert& alert) {
  ++alerts_;
  const std::vector<std::string> buttons = alert.shownButtons();
  const std::size_t fallback = alert.effectiveDefault();
  std::string text = kPrefix;
  if (const std::optional<std::string> explained = explainer_ ? explainer_(alert) : std::nullopt) {
    text += shownText(*explained);
  } else {
    if (!alert.title.empty()) text += shownText(alert.title);
    if (!alert.title.empty() && !alert.message.empty()) text += ": ";
    text += shownText(alert.message);
  }
  progress_.message(text);
  if (buttons.size() < 2) return 0;
  std::string choices;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    choices += fmt::format("  {}) {}{}\n", i + 1, shownText(buttons[i]), i == fallback ? " (default)" : "");
  }
  choices.pop_back();
  progress_.message(choices);
  if (!answers_.prompts) {
    progress_.message(fmt::format("  -> {}", buttons[fallback]));
    return fallback;
  }
  for (;;) {
    const std::optional<std::string> line = ask(fmt::format("Choose 1-{} [{}]: ", buttons.size(), fallback + 1), false);
    if (!line) return fallback;
    const std::string answer = trimmed(*line);
    if (answer.empty()) return fallback;
    char* end = nullptr;
    const long number = std::strtol(answer.c_str(), &end, 10);
    if (end && *end == '\0' && number >= 1 && static_cast<std::size_t>(number) <= buttons.size()) {
      return static_cast<std::size_t>(number - 1);
    }
    const auto named = std::find(buttons.begin(), buttons.end(), answer);
    if (named != buttons.end()) return static_cast<std::size_t>(named - buttons.begin());
  }
}

bool HostUserInterface::openURL(const std::string& url) {
  // Recorded before the display check, so requestedAddress() has the address whether or not a
  // browser is started. A later call replaces it.
  requested_ = url;
  // Without a display there is no browser to hand the page to; the host prints the address.
  if (!displayPresent()) return true;
  return TerminalUserInterface::openURL(url);
}

void HostUserInterface::modalSessionDidBegin(Platform::UI::Window& window) {
  if (window.title().empty()) return;
  progress_.phase(kPrefix + window.title());
}

// ---- Sheets ------------------------------------------------------------------------------------

void HostUserInterface::sheetDidBegin(Platform::UI::Window& sheet) {
  if (sheet.identifier() == "myProgressSheet") {
    // The sheet comes up before the batch (signing in, preparing): its message is shown until the
    // batch starts. (Up again during the batch, it shows the bar.)
    const OVExportPhase phase = exporter_ ? exporter_->exportPhase() : OVExportPhase::Idle;
    if (phase != OVExportPhase::Uploading && phase != OVExportPhase::ReSigningIn && phase != OVExportPhase::Finishing) {
      batchStarted_ = false;
    }
    sheetUp_ = true;
    cancelRedraw();
    drawProgress();
    return;
  }
  if (sheet.identifier() == "myExistingAccountSheet" || sheet.identifier() == "myNewAccountSheet") {
    // As a user would: after the sheet is up, not from inside beginSheet.
    Platform::RunLoop::current().post([this, &sheet] { answerSheet(sheet); });
  }
}

void HostUserInterface::sheetDidEnd(Platform::UI::Window& sheet, int) {
  if (sheet.identifier() == "myProgressSheet") {
    // The last state, whatever a pending redraw would have shown.
    cancelRedraw();
    drawProgress();
    sheetUp_ = false;
    progress_.end();
  }
}

// One round of answering. With prompts, failed rounds 1 and 2 queue another and the third cancels
// the sheet. If the answer function returns false, as at end of input or for a refused field, the
// sheet is cancelled at once, even with prompts.
void HostUserInterface::answerSheet(Platform::UI::Window& sheet) {
  if (!exporter_ || !sheet.sheetParent()) return;  // gone meanwhile
  ++attempts_;
  const bool isNew = sheet.identifier() == "myNewAccountSheet";
  const bool pressed = isNew ? answerNewAccount(sheet) : answerExistingAccount(sheet);
  if (!sheet.sheetParent()) return;  // signed in: the sheet has ended
  // Still up: a check or the sign-in failed (its alert was shown), or an answer was missing.
  if (pressed && answers_.prompts && attempts_ < kSignInAttempts) {
    // Queued rather than called directly, so the current round returns to the run loop before the
    // next questions are asked.
    Platform::RunLoop::current().post([this, &sheet] { answerSheet(sheet); });
    return;
  }
  cancelSheet(sheet);
}

// Closes the sheet through the exporter's own close action for that kind of sheet. The parent
// check makes it do nothing for a sheet that has already ended.
void HostUserInterface::cancelSheet(Platform::UI::Window& sheet) {
  if (!exporter_ || !sheet.sheetParent()) return;
  if (sheet.identifier() == "myNewAccountSheet") {
    exporter_->myNewAccountSheetClose(nullptr);
  } else {
    exporter_->myExistingAccountSheetClose(nullptr);
  }
}

bool HostUserInterface::type(Platform::UI::Window& sheet, const char* identifier, const std::string& text,
                             const char* what) {
  auto* field = sheet.find<Platform::UI::TextField>(identifier);
  if (!field) {
    message(fmt::format("{}the account sheet has no {} field", kPrefix, what));
    return false;
  }
  // A field that already holds the text, such as a loaded address, is left untouched and counts as
  // success.
  if (field->stringValue() == text) return true;
  std::optional<std::string> why;
  // The field's content decides, not just the return value: if typeText() reports failure but the
  // field ends up holding the text, that is still a success.
  if (!field->typeText(text, &why) && field->stringValue() != text) {
    message(fmt::format("{}the {} was not accepted{}{}", kPrefix, what, why ? ": " : "", why.value_or("")));
    return false;
  }
  return true;
}

void HostUserInterface::setCheckbox(Platform::UI::Window& sheet, const char* identifier, bool on) {
  // A missing checkbox is passed over silently, while type() reports a missing field and fails.
  if (auto* box = sheet.find<Platform::UI::Checkbox>(identifier)) box->setState(on);
}

bool HostUserInterface::answerExistingAccount(Platform::UI::Window& sheet) {
  auto* addressField = sheet.find<Platform::UI::TextField>("myExistingAccountSheetAddress");
  // The --account option wins over the address already in the sheet's field.
  std::string address = answers_.account.value_or(addressField ? addressField->stringValue() : std::string());
  // From the second round on, the address is asked again even when one is known, since it may be
  // the cause of the failure. It is shown in brackets, and a blank answer keeps it.
  if (address.empty() || attempts_ > 1) {
    if (!answers_.prompts) {
      if (address.empty()) {
        message(std::string(kPrefix) + "no account: pass --account EMAIL");
        missingAnswer_ = true;
      }
      return false;
    }
    const std::optional<std::string> typed =
        ask(address.empty() ? "E-mail address of your gallery account: "
                            : fmt::format("E-mail address of your gallery account [{}]: ", printableName(address)),
            false);
    if (!typed) return false;
    if (!trimmed(*typed).empty()) address = trimmed(*typed);
  }
  std::optional<std::string> password;
  // The password from the options is offered only once. If it is refused, the next round prompts
  // for another instead of sending the same one again.
  if (answers_.password && !passwordUsed_) {
    password = answers_.password;
    passwordUsed_ = true;
  } else if (answers_.prompts) {
    password = ask(fmt::format("Password for {}: ", address), true);
  }
  // An empty password counts as missing here. answerNewAccount() lets one through, leaving it to
  // the sheet's checks.
  if (!password || password->empty()) {
    if (!answers_.prompts) {
      message(fmt::format("{}no password for {}: pass it on standard input with --password-stdin", kPrefix,
                          printableName(address)));
      missingAnswer_ = true;
    }
    return false;
  }
  if (!type(sheet, "myExistingAccountSheetAddress", address, "e-mail address") ||
      !type(sheet, "myExistingAccountSheetPassword", *password, "password")) {
    return false;
  }
  // Without a choice in the options, the checkbox keeps the state the sheet gave it.
  if (answers_.rememberPassword) setCheckbox(sheet, "myExistingAccountSheetRememberCheckbox", *answers_.rememberPassword);
  auto* button = sheet.find<Platform::UI::Button>("myExistingAccountSigninButton");
  if (!button) return false;
  // Announced before the click, so the line is visible while the sign-in runs.
  progress_.phase(fmt::format("{}signing in as {}", kPrefix, printableName(address)));
  return button->performClick();
}

bool HostUserInterface::answerNewAccount(Platform::UI::Window& sheet) {
  std::string address = answers_.account.value_or("");
  if (address.empty() || attempts_ > 1) {
    if (!answers_.prompts) {
      if (address.empty()) {
        message(std::string(kPrefix) + "no address for the new account: pass --account EMAIL");
        missingAnswer_ = true;
      }
      return false;
    }
    const std::optional<std::string> typed =
        ask(address.empty() ? "E-mail address of the new account: "
                            : fmt::format("E-mail address of the new account [{}]: ", printableName(address)),
            false);
    if (!typed) return false;
    if (!trimmed(*typed).empty()) address = trimmed(*typed);
  }
  std::optional<std::string> password, again;
  if (answers_.password && !passwordUsed_) {
    // One given password fills both fields, so the repeat matches. When prompting, the two are
    // asked separately, and end of input at the second leaves it empty for the sheet's check to
    // find.
    password = again = answers_.password;
    passwordUsed_ = true;
  } else if (answers_.prompts) {
    password = ask("Password for the new account: ", true);
    if (password) again = ask("The password again: ", true);
  }
  if (!password) {
    if (!answers_.prompts) {
      message(std::string(kPrefix) + "no password for the new account: pass it on standard input with --password-stdin");
      missingAnswer_ = true;
    }
    return false;
  }
  std::string name = answers_.firstName.value_or("");
  if (name.empty() && answers_.prompts) name = trimmed(ask("Your first name: ", false).value_or(""));
  bool agree = answers_.agreeTos;
  if (!agree && answers_.prompts) {
    const std::string answer = trimmed(ask("Do you agree to the gallery's terms of service? [y/N]: ", false).value_or(""));
    // Only "y", "Y" and "yes" agree. Anything else, including a blank line, "Yes" or end of input,
    // leaves the terms unaccepted.
    agree = answer == "y" || answer == "Y" || answer == "yes";
  }
  // Every field is filled, even with what the sheet's checks will refuse: they run before
  // anything is sent, and their alert says what is wrong.
  if (!type(sheet, "myNewAccountSheetAddress", address, "e-mail address") ||
      !type(sheet, "myNewAccountSheetPassword1", *password, "password") ||
      !type(sheet, "myNewAccountSheetPassword2", again.value_or(""), "repeated password") ||
      !type(sheet, "myNewAccountSheetName", name, "first name")) {
    return false;
  }
  setCheckbox(sheet, "myNewAccountSheetSendMeSavingsCheckbox", answers_.offers);
  setCheckbox(sheet, "myNewAccountSheetTermsOfServiceCheckbox", agree);
  if (answers_.rememberPassword) setCheckbox(sheet, "myNewAccountSheetRememberCheckbox", *answers_.rememberPassword);
  auto* button = sheet.find<Platform::UI::Button>("myNewAccountSigninButton");
  if (!button) return false;
  progress_.phase(fmt::format("{}creating the account {}", kPrefix, printableName(address)));
  return button->performClick();
}

// ---- Progress ------------------------------------------------------------------------------------

void HostUserInterface::progressChanged() {
  if (!sheetUp_ || redrawPending_) return;
  redrawPending_ = true;
  // Several changes come together (the bar, then the counts, then the message): the redraw is
  // made once they are all in, from the run loop, when the exporter has returned.
  auto redraw = [this, alive = std::weak_ptr<bool>(alive_), generation = redrawGeneration_] {
    if (alive.expired() || generation != redrawGeneration_) return;
    ++redrawGeneration_;
    redrawPending_ = false;
    redrawTimer_ = {};
    drawProgress();
  };
  Platform::RunLoop& loop = Platform::RunLoop::current();
  const double wait = lastDraw_ + kMinRedrawInterval - monotonicSeconds();
  if (wait > 0) {
    redrawTimer_ = loop.addRealTimeTimer("gallery-export.redraw", wait, std::move(redraw));
  } else {
    loop.post(std::move(redraw));
  }
}

void HostUserInterface::cancelRedraw() {
  if (redrawTimer_) Platform::RunLoop::current().cancelTimer(redrawTimer_);
  redrawTimer_ = {};
  redrawPending_ = false;
  ++redrawGeneration_;  // a redraw already queued draws nothing
}

void HostUserInterface::drawProgress() {
  if (!exporter_) return;
  lastDraw_ = monotonicSeconds();
  // Before the batch (the exporter's phase says when it starts) the sheet's message is shown.
  if (!batchStarted_) {
    const auto* text = exporter_->progressSheet().find<Platform::UI::TextField>("myProgressMessage");
    if (text) progress_.phase(kPrefix + text->stringValue());
    return;
  }
  ProgressState state;
  const OVExportCounts& counts = exporter_->exportCounts();
  state.total = counts.inBatch;
  state.done = std::min(counts.finished, counts.inBatch);
  state.bytes = counts.bytes;
  state.failed = counts.failed;
  state.seconds = monotonicSeconds() - batchStart_;
  progress_.update(state);
}

}  // namespace gallery_export
