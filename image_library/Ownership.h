// Ownership - the owning types the library's internals share: a stdio stream closed when its
// owner goes, and allocations that report running out of memory as a null result instead of an
// exception (the parser and the tag model turn that into a status code, they do not throw).
#ifndef IMAGE_LIBRARY_OWNERSHIP_H
#define IMAGE_LIBRARY_OWNERSHIP_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>

struct StdioCloser {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
// An owned stdio stream; release() it to close it yourself and see fclose's result.
using StdioFile = std::unique_ptr<std::FILE, StdioCloser>;

// n default-initialised elements (the caller fills them), or null when memory runs out.
template <class T>
std::unique_ptr<T[]> tryMakeArray(std::size_t n) noexcept {
  try {
    return std::make_unique_for_overwrite<T[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A value-initialised T, or null when memory runs out.
template <class T>
std::unique_ptr<T> tryMake() noexcept {
  try {
    return std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

#endif  // IMAGE_LIBRARY_OWNERSHIP_H
