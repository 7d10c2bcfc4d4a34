#pragma once
// Names each case of a parameterised table after the `name` field of its row, with every
// character that a test name may not hold turned into '_':
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(ROWS), ky::testing::CaseName());

#include <cctype>
#include <string>

namespace ky::testing {

struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    }
};

}  // namespace ky::testing
