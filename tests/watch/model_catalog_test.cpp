/*
 * Checks that the lookup needs an exact product type and answers plain "iPhone" for an unlisted
 * number, an iPad, wrong case, a trailing space, an empty string or no value.
 */
#include <gtest/gtest.h>

#include "watch/model_catalog.h"

namespace ky::model_catalog {
namespace {

TEST(ModelCatalog, NamesKnownModelsAndFallsBackToIphone) {
    const struct {
        std::optional<std::string> product_type;
        std::string_view name;
    } cases[] = {
        {"iPhone15,2", "iPhone 14 Pro"},  {"iPhone8,1", "iPhone 6s"},   {"iPhone14,6", "iPhone SE (3rd generation)"},
        {"iPhone10,6", "iPhone X"},       {"iPhone17,5", "iPhone 16e"}, {"iPhone99,9", "iPhone"},
        {"iPad13,1", "iPhone"},           {"iphone15,2", "iPhone"},     {"iPhone15,2 ", "iPhone"},
        {"", "iPhone"},                   {std::nullopt, "iPhone"},
    };
    for (const auto& row : cases) {
        // The placeholder tells the absent value from the empty string in failure output.
        SCOPED_TRACE(row.product_type.value_or("(nothing)"));
        EXPECT_EQ(model_name(row.product_type), row.name);
    }
}

}  // namespace
}  // namespace ky::model_catalog
