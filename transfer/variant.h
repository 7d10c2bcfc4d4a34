#pragma once
#include <string>

namespace ky::pull_engine {

// The transfer variant key that names a run's option set in the checkpoint:
// "layout=L;jpeg=J;keep=K", K being 0 exactly when the HEIC copy is removed after conversion.
std::string variant_for(bool flatten, bool convert_heic, bool delete_original);

}  // namespace ky::pull_engine
