// nifexif-convert IN OUT: the conversion behind `nifexif convert`, as a program of its own.
//
// `nifexif` is linked statically so that a `nifexif tags` run is not dominated by the dynamic
// loader, and libvips exists only as a shared library; so `nifexif convert` starts this
// dynamically linked program, which it finds beside itself. It takes exactly two arguments,
// used as they are (no options: a file name may start with '-'). Exit status 0 when OUT was
// written; 1 after writing the reason, one line, to standard error; 2 for a wrong argument count.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "NIFOutputFile.h"
#include "Platform/Logger.h"
#include "RotateImage.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: nifexif-convert IN OUT\n", stderr);
    return 2;
  }
  // makeJPEGFile reports through the platform log: keep its last error line for the user and
  // drop the rest (libvips warnings about files it still reads).
  // Interrupted (also by the end of the nifexif that started it), nothing is left behind.
  NIFOutputFile::installSignalCleanup();
  std::signal(SIGPIPE, SIG_IGN);  // a FIFO's reader gone is a write error
  std::string reason;
  Platform::Logger::setSink([&reason](Platform::LogLevel level, std::string_view line) {
    if (level == Platform::LogLevel::Error) reason = std::string(line);
  });
  if (makeJPEGFile(argv[1], argv[2])) return 0;
  constexpr std::string_view kPrefix = "[makeJPEGFile]: Exception raised: ";
  if (reason.compare(0, kPrefix.size(), kPrefix) == 0) reason.erase(0, kPrefix.size());
  if (reason.empty()) reason = "the conversion failed";
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
}
