// gallery-export: exports photos and movies to the gallery service, playing the photo manager's
// part for the exporter (README.md lists the options).
#include <signal.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ExportHost.h"
#include "ExportItems.h"
#include "OVLumzaUpload.h"
#include "Options.h"
#include "PhotoLibrary.h"
#include "Platform/Bundle.h"
#include "Platform/Logger.h"
#include "Platform/Secrets.h"

namespace {

volatile sig_atomic_t gSignals = 0;

// The first stop is asked of the export; a second one ends the program at once.
void onSignal(int signal) {
  // SIGINT and SIGTERM share this flag, so either one counts as the first stop. The raised signal
  // is still blocked inside its own handler and takes effect, with the default action, when the
  // handler returns.
  if (gSignals != 0) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  gSignals = 1;
  gallery_export::requestStop();
}

// The reader of the output (or the terminal) has gone: a stop like the others. Writes that meet
// the closed pipe again while the run winds down fail with EPIPE instead of ending the program
// before it has cleaned up, so this one never ends the program itself.
void onBrokenPipe(int) {
  ::signal(SIGPIPE, SIG_IGN);
  if (gSignals != 0) return;
  gSignals = 1;
  gallery_export::requestStop();
}

// SIGINT, SIGTERM and SIGHUP (the terminal closed) ask the export to stop, as SIGPIPE does.
void installStopHandler() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in poll() wakes up at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = onBrokenPipe;
  sigaction(SIGPIPE, &action, nullptr);
}

// The first line of standard input. On a terminal the typed password is not echoed.
bool readPassword(std::string* password) {
  termios saved{};
  // Echo is touched only if the current settings could be read, since they are what is put back
  // afterwards.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, *password));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << '\n';
  }
  // A last line without a newline still counts as read. The '\r' of a line that ended in CRLF is
  // cut off, and an empty password is reported as a failure.
  if (!ok) password->clear();
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return !password->empty();
}

int usage(const std::string& message) {
  std::cerr << "gallery-export: " << message << "\n";
  return gallery_export::kExitUsage;
}

bool drawsInPlace() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return !term || std::strcmp(term, "dumb") != 0;
}

#ifdef OV_TEST_HOOKS
// Test builds only: OV_TEST_CHANGE_WHILE_SENT=HOW:PATH changes the file PATH just before the
// first piece of it is read for sending (HOW: "grow", "shrink" or "rewrite", which keeps its
// size), so that a test sees what a file changed mid-upload does to a run. The file is known by
// its size when the program starts.
void installChangeWhileSentHook() {
  const char* setting = std::getenv("OV_TEST_CHANGE_WHILE_SENT");
  if (setting == nullptr) return;
  const std::string text = setting;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  const std::string how = text.substr(0, colon);
  const std::string path = text.substr(colon + 1);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return;
  OVMultipart::setFileReadObserver([how, path, size, done = false](std::uint64_t offset, std::uint64_t fileSize) mutable {
    if (done || offset != 0 || fileSize != size) return;
    done = true;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (how == "grow") {
      file.seekp(0, std::ios::end);
      file << std::string(4096, 'g');
    } else if (how == "rewrite") {
      file.seekg(static_cast<std::streamoff>(size / 2));
      const int c = file.get();
      file.seekp(static_cast<std::streamoff>(size / 2));
      file.put(static_cast<char>(~c));
    }
    file.close();
    std::error_code ignored;
    if (how == "shrink") std::filesystem::resize_file(path, size / 2, ignored);
  });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace gallery_export;
  ParsedCommandLine parsed = parseCommandLine(argc, argv, std::cout, std::cerr);
  if (parsed.exitStatus) return *parsed.exitStatus;
#ifdef OV_TEST_HOOKS
  installChangeWhileSentHook();
#endif
  // Without its information dictionary and string tables the exporter has no service address and
  // shows text keys: say what is missing instead.
  if (const Platform::Status resources = Platform::Bundle::checkResources(); !resources.ok()) {
    std::cerr << "gallery-export: " << resources.message() << '\n';
    return kExitFailed;
  }
  HostRun run;
  run.options = std::move(parsed.options);
  const HostOptions& o = run.options;
  Platform::Logger::setVerbose(o.verbose);
  if (o.verbose) {
    // The diagnostic lines are messages of the program's like the others: each is marked as one
    // on standard error, and still goes to the system log.
    (void)Platform::Logger::setSink([](Platform::LogLevel level, std::string_view line) {
      const int priority = level == Platform::LogLevel::Error     ? LOG_ERR
                           : level == Platform::LogLevel::Warning ? LOG_WARNING
                           : level == Platform::LogLevel::Notice  ? LOG_NOTICE
                           : level == Platform::LogLevel::Info    ? LOG_INFO
                                                                  : LOG_DEBUG;
      ::syslog(LOG_USER | priority, "%.*s", static_cast<int>(line.size()), line.data());
      std::string text(line);
      for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        text.replace(at, 1, "\ngallery-export: ");
      }
      std::cerr << "gallery-export: " << text << '\n' << std::flush;
    });
  }

  ItemsResult items;
  // The photo manager's library: its collections listed, or one of them as the selected items.
  if (o.library) {
    std::string why;
    const std::optional<LibrarySource> source = parseLibrarySource(*o.library, &why);
    if (!source) return usage(why);
    const std::unique_ptr<PhotoLibrary> library = PhotoLibrary::open(*source, &why);
    if (!library) {
      std::cerr << "gallery-export: " << why << '\n';
      return kExitFailed;
    }
    if (o.listCollections) {
      for (const LibraryCollection& collection : library->collections()) {
        std::cout << printableName(collection.name) << '\t' << collection.kind << '\t' << collection.count << '\n';
      }
      std::cout << std::flush;
      return kExitOK;
    }
    for (const LibraryCollection& collection : library->collections()) run.albumNames.push_back(collection.name);
    if (o.collection) {
      LibrarySelection selection;
      if (!library->select(*o.collection, o.includeRejected, &selection, &why)) return usage(why);
      if (!o.quiet) {
        for (const std::string& line : selection.leftOut) std::cerr << "gallery-export: " << line << '\n';
      }
      if (selection.otherEdits > 0) {
        run.summaryNotes.push_back(fmt::format(
            "{} item{} of \"{}\" {} edits in the photo manager other than turns (crops, exposure and the like), "
            "which are not applied: {} sent as {} file{} {}, turned as the manager shows {}",
            selection.otherEdits, selection.otherEdits == 1 ? "" : "s", printableName(*o.collection),
            selection.otherEdits == 1 ? "has" : "have", selection.otherEdits == 1 ? "it is" : "they are",
            selection.otherEdits == 1 ? "its" : "their", selection.otherEdits == 1 ? "" : "s",
            selection.otherEdits == 1 ? "is" : "are", selection.otherEdits == 1 ? "it" : "them"));
      }
      if (selection.items.empty()) {
        std::cerr << "gallery-export: \"" << printableName(*o.collection)
                  << "\" holds nothing to send (every item was left out)\n";
        return kExitFailed;
      }
      items.items = std::move(selection.items);
      // A new album is named after the collection unless the options name it.
      if (!o.albumName && !o.existingAlbum) run.options.albumName = *o.collection;
    }
  }
  if (o.itemList) {
    ItemsResult listed = readItemList(*o.itemList);
    if (!listed.ok()) return usage(listed.errorText());
    items.items.insert(items.items.end(), listed.items.begin(), listed.items.end());
  }
  ItemsResult more = itemsFromPaths(o.recursive ? withSubfolders(o.itemPaths) : o.itemPaths);
  if (!more.ok()) {
    std::string text = more.errorText();
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      text.replace(at, 1, "\ngallery-export: ");
    }
    return usage(text);
  }
  if (!o.quiet) {
    for (const std::string& note : more.notes) std::cerr << "gallery-export: " << note << '\n';
  }
  items.items.insert(items.items.end(), more.items.begin(), more.items.end());
  if (!o.listAlbums) {
    if (items.items.empty()) return usage("no items to export (pass files, folders or --items LIST.json)");
    if (!o.albumName && !o.existingAlbum) {
      return usage("no destination album: pass --album NAME or --existing-album TITLE, ADDRESS or COLLECTION-ID");
    }
  }
  run.items = std::move(items.items);

  // From before the password is read to the end (runExport holds its own guard for the run).
  const Platform::PasswordHeld passwordHeld;
  if (o.passwordStdin) {
    std::string password;
    if (!readPassword(&password)) return usage("no password on standard input");
    run.password = std::move(password);
  }
  run.prompts = !o.yes && ::isatty(STDIN_FILENO) == 1;
  // Without a terminal to ask on, a new account cannot be made unless the terms were agreed to.
  if (o.newAccount && !o.agreeTos && !run.prompts && !o.dryRun && !o.listAlbums) {
    return usage("--new-account needs --agree-tos: agree to the gallery's terms of service (or run in a terminal to "
                 "be asked)");
  }
  run.terminal = drawsInPlace();

  installStopHandler();
  return runExport(std::move(run), std::cout, std::cerr);
}
