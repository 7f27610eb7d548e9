// One run of gallery-export: the host's side of an export, over the exporter
// OrvaneGallery_iPhotoExporter.
//
// The host creates the exporter with its export manager over the items, shows the panel
// (viewWillBeActivated), sets the panel's controls from the options (an option absent leaves the
// control as the panel loaded it from the preferences), presses Export (startExport) and runs the
// run loop until the exporter has ended the host's export, or its phase observer has seen the
// export end without it (a refusal before anything was sent). The exporter's alerts, sheets and
// progress go through HostUserInterface. At the end the host says how many items went up and where, prints
// the album's address on the output stream, and answers the exit status.
//
// A stop (SIGINT, SIGTERM, SIGHUP, SIGPIPE: requestStop) presses the progress sheet's Stop button, or cancels the
// export before its batch began.
//
// Threading: main thread only; requestStop() may be called from a signal handler.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ExportItems.h"
#include "Options.h"

namespace gallery_export {

struct HostRun {
  HostOptions options;
  std::vector<ExportItem> items;
  std::optional<std::string> password;  // read from standard input (--password-stdin)
  bool prompts = false;                 // questions may be asked on the terminal
  bool terminal = false;                // the error stream is a terminal: draw the bar in place
  std::vector<std::string> albumNames;  // the host's album names (the photo manager's collections)
  std::vector<std::string> summaryNotes;  // said once at the end of the run
};

// Runs the export; the exit status. `out` gets the album's address, `err` everything else.
int runExport(HostRun run, std::ostream& out, std::ostream& err);

// Async-signal-safe: writes to the run's stop descriptor, watched on the run loop, so the stop is
// handled in whichever run is under way: the host's own, or a wait of the exporter's (signing in,
// the client configuration, the album list, the service locator), which is given up at once.
void requestStop();

}  // namespace gallery_export
