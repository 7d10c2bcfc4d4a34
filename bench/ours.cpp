#include "bench/ours.h"

#include <cstdio>

namespace ky::bench {
int run_ours(const std::string&, const std::vector<RemoteFile>&, const std::string&, int) {
    std::fprintf(stderr, "not built yet\n");
    return 1;
}
int run_scan(const std::string&) {
    std::fprintf(stderr, "not built yet\n");
    return 1;
}
}  // namespace ky::bench
