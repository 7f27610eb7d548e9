// JpegErrorManager.cpp - error hooks that turn every codec error and warning into code 19.
#include "JpegErrorManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "nifexif.h"

namespace {

JpegErrorManager& managerOf(j_common_ptr cinfo) {
  // pub is the first member of a standard-layout struct, so the pointers convert.
  return *reinterpret_cast<JpegErrorManager*>(cinfo->err);
}

[[noreturn]] void jumpWith(j_common_ptr cinfo, const char* text, int code) {
  JpegErrorManager& manager = managerOf(cinfo);
  if (!manager.jumpPointSet) {
    // A codec call outside any jump point is a programming error; stopping here is the only
    // alternative to returning into the codec, which the codec does not allow.
    std::abort();
  }
  const std::size_t length = std::min(std::strlen(text), kJpegErrorMessageSize - 1);
  std::memcpy(manager.message, text, length);
  manager.message[length] = '\0';
  manager.errorCode = code;
  std::longjmp(manager.jumpBuffer, 1);
}

[[noreturn]] void jumpBack(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  // Running out of memory is no fault of the data: the caller may try again later.
  jumpWith(cinfo, text,
           cinfo->err->msg_code == JERR_OUT_OF_MEMORY ? NIFEXIF_ERR_NO_MEMORY : NIFEXIF_ERR_GENERAL);
}

}  // namespace

jpeg_error_mgr* setUpJpegErrorManager(JpegErrorManager& manager) {
  jpeg_error_mgr* pub = jpeg_std_error(&manager.pub);
  pub->error_exit = jpegErrorExitHandler;
  pub->emit_message = jpegEmitMessageHandler;
  manager.warningsFatal = true;
  manager.errorCode = 0;
  manager.message[0] = '\0';
  return pub;
}

void jpegErrorExitHandler(j_common_ptr cinfo) { jumpBack(cinfo); }

void jpegEmitMessageHandler(j_common_ptr cinfo, int messageLevel) {
  if (messageLevel < 0) {  // a warning (damaged data): fatal like an error, or counted
    if (managerOf(cinfo).warningsFatal) jumpBack(cinfo);
    ++cinfo->err->num_warnings;
  }
  // Trace messages (level 0 and above) are dropped.
}

void failJpegCall(j_common_ptr cinfo, const char* text) {
  jumpWith(cinfo, text, NIFEXIF_ERR_GENERAL);
}

bool runUnderJpegJumpPoint(JpegErrorManager& manager, void (*body)(void*), void* context) noexcept {
  std::jmp_buf enclosing;
  std::memcpy(&enclosing, &manager.jumpBuffer, sizeof(std::jmp_buf));
  const bool enclosingSet = manager.jumpPointSet;
  manager.jumpPointSet = true;
  if (setjmp(manager.jumpBuffer) != 0) {
    std::memcpy(&manager.jumpBuffer, &enclosing, sizeof(std::jmp_buf));
    manager.jumpPointSet = enclosingSet;
    return false;
  }
  body(context);
  std::memcpy(&manager.jumpBuffer, &enclosing, sizeof(std::jmp_buf));
  manager.jumpPointSet = enclosingSet;
  return true;
}
