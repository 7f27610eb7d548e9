// Writes the window tests' Shotwell library (WindowLibraryFixture.h) into the folder named.
// Usage: window-library-fixture DIR
#include <iostream>

#include "WindowLibraryFixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: window-library-fixture DIR\n";
    return 2;
  }
  const std::string error = ovtest::writeWindowLibrary(argv[1]);
  if (!error.empty()) {
    std::cerr << "window-library-fixture: " << error << '\n';
    return 1;
  }
  return 0;
}
