#pragma once

#include <string>

namespace kydev {

// `kydev [--size N] jpeg FILE OUT`: the local preview of FILE (bound N, 900 by default) written
// to OUT, then "jpeg: WxH, quality Q, N bytes". Returns the exit status.
int run_jpeg(const std::string& file, const std::string& out, int size);

}  // namespace kydev
