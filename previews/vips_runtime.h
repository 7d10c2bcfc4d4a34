#pragma once
// libvips for the whole process: started once, with untrusted loaders blocked and no operation
// cache, and the one place where its errors become ours.

#include <string>

#include "core/error.h"

namespace ky::imaging {

// A picture that cannot be decoded, encoded or accepted (unrecognised data, a cut-off file, too
// many pixels). The text is libvips's own message where it has one.
class ImageError : public Error {
  public:
    using Error::Error;
};

// Starts libvips once per process (safe to call from any thread, as often as wanted): loads its
// format modules (HEIF among them), blocks every loader libvips marks untrusted (ImageMagick and
// the like), turns the operation cache off and runs every call on one worker thread. Throws
// ImageError when libvips cannot start; a later call tries again.
void init();

// Starts libvips at a window's start, on the main thread, before the program starts a thread of
// its own. libvips's start-up writes the process's environment (VIPSHOME), while a thread that
// starts a device worker hands that environment to the new process; glibc's environment is not
// safe to change while another thread reads it, so nothing changes it once such a thread may run.
// A libvips that cannot start is logged, and each decode then fails with its own error.
void init_at_start();

// True when libvips can decode HEIF from memory (its libheif module is loaded). Runs init().
bool heif_available();

// libvips's pending error text, trimmed and cleared, prefixed by `what`.
std::string take_vips_error(const std::string& what);

}  // namespace ky::imaging
