// The phases of one export, as the exporter goes through them and tells its observers.
//
//   Idle -> Checking -> (Account sheet ->) Signing in -> Preparing -> Uploading -> Finishing
//        -> Ending -> Idle
//
// with Re-signing in between Uploading (or Finishing, for the album list read at the end) and the
// operation it resumes, and Ending reached from any phase of an export that stops or fails.
// Checking goes back to Idle directly when the export is refused before it starts (no network,
// no service, no album, texts that cannot be sent). The exporter changes its phase in one place
// (OrvaneGallery_iPhotoExporter::enterPhase), which logs the change, runs the entry actions and
// then tells the observers.
#pragma once

#include <cstdint>
#include <functional>

enum class OVExportPhase : std::uint8_t {
  Idle,          // no export: before the first, and once an export has ended
  Checking,      // startExport: items, preferences, network, service, album, working folder
  AccountSheet,  // an account sheet is up before the sign-in; resumeExport goes on
  SigningIn,     // the sign-in of the export
  Preparing,     // client configuration and the items' records (the batch preparation)
  Uploading,     // the batch is with the client
  ReSigningIn,   // an expired session: signing in again, then resuming what it interrupted
  Finishing,     // the last item is done: the batch-finished steps and the album list
  Ending,        // stopped, failed or done: the clean-up runs
};

// "Idle", "Checking", "Account sheet", ... ("?" for a value outside the enumeration).
const char* exportPhaseName(OVExportPhase phase);

// What the exporter counts during one export. Reset as a whole when an export starts, and kept
// after it has ended, so that a host can read what the last export did.
struct OVExportCounts {
  std::uint32_t selected = 0;   // items selected in the host when the export started
  std::uint32_t inBatch = 0;    // items counted by the progress sheet: the selection, then the records
  std::uint32_t finished = 0;   // items of the batch finished (sent or left out)
  std::uint32_t failed = 0;     // items finished without going up (never cleared by an alert)
  std::uint64_t bytes = 0;      // sizes of the items finished
};

// Told after every change of phase, once the entry actions have run.
using OVExportPhaseObserver = std::function<void(OVExportPhase previous, OVExportPhase next)>;
