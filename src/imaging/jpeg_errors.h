// libjpeg's error handling as the decoder and the encoder use it: a library
// error formats its message and leaves by longjmp to the caller's setjmp;
// warnings are not printed. Internal to the library.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE
#include <csetjmp>

#include <jerror.h>
#include <jpeglib.h>

namespace halm::imaging::detail {

struct JpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] inline void jpeg_error_exit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

inline void jpeg_no_output(j_common_ptr) {}

// Installs the handlers on `err` and points the library's struct at it.
inline jpeg_error_mgr* jpeg_errors(JpegErrorMgr& err) {
  jpeg_error_mgr* e = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_error_exit;
  err.pub.output_message = jpeg_no_output;
  err.message[0] = 0;
  return e;
}

}  // namespace halm::imaging::detail
