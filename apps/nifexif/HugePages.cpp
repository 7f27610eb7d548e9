#include "HugePages.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace nifexif {
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePagesTunable = "glibc.malloc.hugetlb=1";

// "always [madvise] never": huge pages are given to memory that asks for them (madvise), or to
// every large mapping anyway (always, where asking changes nothing).
bool hugePagesOnRequest() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(mode, line) && line.find("[madvise]") != std::string::npos;
}

}  // namespace

void useHugePagesForLargeBuffers(char** argv) {
  const char* current = std::getenv(kTunables);
  const std::string existing = current ? current : "";
  // Already set (by us or the user): never loop, never override the user's choice.
  if (existing.find("glibc.malloc.hugetlb") != std::string::npos) return;
  if (!hugePagesOnRequest()) return;
  const std::string value = existing.empty() ? kHugePagesTunable : existing + ":" + kHugePagesTunable;
  if (::setenv(kTunables, value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not started again (no /proc, say): go on without huge pages, and leave the environment of
  // the programs this one starts as it was.
  if (current) {
    ::setenv(kTunables, current, 1);
  } else {
    ::unsetenv(kTunables);
  }
}

}  // namespace nifexif
