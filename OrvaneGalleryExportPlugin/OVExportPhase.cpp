// Names of the export's phases, as the exporter logs them.
#include "OVExportPhase.h"

#include <iterator>

const char* exportPhaseName(OVExportPhase phase) {
  static constexpr const char* kNames[] = {"Idle",      "Checking",      "Account sheet",
                                           "Signing in", "Preparing",     "Uploading",
                                           "Re-signing in", "Finishing", "Ending"};
  const auto index = static_cast<std::size_t>(phase);
  return index < std::size(kNames) ? kNames[index] : "?";
}
