// Sizes and rates as people read them.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "classic/human_size.h"

namespace ky::utils {
namespace {

TEST(HumanSize, WholeBytesBelowAKilobyteAndOneDecimalAbove) {
    const std::pair<double, std::string> cases[] = {
        {0, "0 B"},
        {-5, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1023.7, "1.0 KB"},  // a rate that rounds to 1024 bytes is a kilobyte
        {1024, "1.0 KB"},
        {1536.4, "1.5 KB"},
        {12.3 * 1024 * 1024, "12.3 MB"},
        {1024.0 * 1024 - 1, "1.0 MB"},  // never "1024.0 KB"
        {5.0 * 1024 * 1024 * 1024, "5.0 GB"},
        {2.5 * 1024 * 1024 * 1024 * 1024, "2.5 TB"},
        {3000.0 * 1024 * 1024 * 1024 * 1024, "3000.0 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace ky::utils
