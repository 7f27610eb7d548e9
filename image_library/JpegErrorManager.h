// JpegErrorManager.h - the codec's error manager and the jump point that catches its failures.
//
// libjpeg reports a fatal error by calling error_exit, which must not return. Our error_exit
// records the message and the library's error code (19; 7 when the codec ran out of memory) and
// long-jumps back to the most recent
// jump point set on the same manager. Warnings are treated exactly like errors unless
// warningsFatal is cleared: then they are only counted (pub.num_warnings) and the reading goes on.
// Trace messages are dropped.
//
// The jump point lives in runUnderJpegJumpPoint, a small frame that holds no C++ objects with
// destructors. The body it runs may be skipped at any codec call, so a body must not keep objects
// with non-trivial destructors alive across calls into the codec: only plain values and calls.
#ifndef IMAGE_LIBRARY_JPEG_ERROR_MANAGER_H
#define IMAGE_LIBRARY_JPEG_ERROR_MANAGER_H

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

inline constexpr std::size_t kJpegErrorMessageSize = 200;

// Standard layout: the libjpeg part comes first so that the codec's err pointer converts back.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jumpBuffer;
  bool jumpPointSet;
  bool warningsFatal;
  int errorCode;
  char message[kJpegErrorMessageSize];
};

// Sets up the library's standard manager in `manager` with our two hooks, clears the code and the
// message, makes warnings fatal, and returns the pointer to store in a codec object's err field.
jpeg_error_mgr* setUpJpegErrorManager(JpegErrorManager& manager);

// The hooks installed by setUpJpegErrorManager.
void jpegErrorExitHandler(j_common_ptr cinfo);
void jpegEmitMessageHandler(j_common_ptr cinfo, int messageLevel);

// Fails the codec call under way with `text` as the message (code 19), as a codec error would.
[[noreturn]] void failJpegCall(j_common_ptr cinfo, const char* text);

// Runs body(context) under a jump point of `manager`. Returns true when the body completed, false
// when the codec raised an error (manager.errorCode and manager.message tell which). Nests: the
// enclosing jump point is restored on both paths.
bool runUnderJpegJumpPoint(JpegErrorManager& manager, void (*body)(void*), void* context) noexcept;

// The same for any callable; see the restriction on bodies at the top of this file.
template <class Body>
bool withJpegJumpPoint(JpegErrorManager& manager, Body& body) noexcept {
  return runUnderJpegJumpPoint(
      manager, [](void* context) { (*static_cast<Body*>(context))(); }, &body);
}

#endif  // IMAGE_LIBRARY_JPEG_ERROR_MANAGER_H
