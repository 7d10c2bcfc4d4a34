/*
 * Builds the option key; `keep` inverts `delete_original`, so (true, false, false) gives
 * "layout=1;jpeg=0;keep=1".
 */
#include "transfer/variant.h"

namespace ky::pull_engine {

std::string variant_for(bool flatten, bool convert_heic, bool delete_original) {
    return std::string("layout=") + (flatten ? "1" : "0") + ";jpeg=" + (convert_heic ? "1" : "0") +
           ";keep=" + (delete_original ? "0" : "1");
}

}  // namespace ky::pull_engine
