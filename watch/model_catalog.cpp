/*
 * Turns a product type into a display name by binary search in a table fixed at compile time. The
 * search relies on the table's order, which a compile-time check enforces, and every miss ends in
 * one fallback name. Nothing is written at run time, so calls need no lock.
 */
#include "watch/model_catalog.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace ky::model_catalog {
namespace {

struct Model {
    std::string_view product_type;
    std::string_view name;
};

// Every iPhone that runs iOS 15 or later, sorted by identifier for the lookup. Models sold in
// several radio variants have one identifier per variant.
constexpr auto MODELS = std::to_array<Model>({
    {"iPhone10,1", "iPhone 8"},
    {"iPhone10,2", "iPhone 8 Plus"},
    {"iPhone10,3", "iPhone X"},
    {"iPhone10,4", "iPhone 8"},
    {"iPhone10,5", "iPhone 8 Plus"},
    {"iPhone10,6", "iPhone X"},
    {"iPhone11,2", "iPhone XS"},
    {"iPhone11,4", "iPhone XS Max"},
    {"iPhone11,6", "iPhone XS Max"},
    {"iPhone11,8", "iPhone XR"},
    {"iPhone12,1", "iPhone 11"},
    {"iPhone12,3", "iPhone 11 Pro"},
    {"iPhone12,5", "iPhone 11 Pro Max"},
    {"iPhone12,8", "iPhone SE (2nd generation)"},
    {"iPhone13,1", "iPhone 12 mini"},
    {"iPhone13,2", "iPhone 12"},
    {"iPhone13,3", "iPhone 12 Pro"},
    {"iPhone13,4", "iPhone 12 Pro Max"},
    {"iPhone14,2", "iPhone 13 Pro"},
    {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},
    {"iPhone14,5", "iPhone 13"},
    {"iPhone14,6", "iPhone SE (3rd generation)"},
    {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},
    {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},
    {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},
    {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},
    {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"},
    {"iPhone17,3", "iPhone 16"},
    {"iPhone17,4", "iPhone 16 Plus"},
    {"iPhone17,5", "iPhone 16e"},
    {"iPhone18,1", "iPhone 17 Pro"},
    {"iPhone18,2", "iPhone 17 Pro Max"},
    {"iPhone18,3", "iPhone 17"},
    {"iPhone18,4", "iPhone Air"},
    {"iPhone8,1", "iPhone 6s"},
    {"iPhone8,2", "iPhone 6s Plus"},
    {"iPhone8,4", "iPhone SE (1st generation)"},
    {"iPhone9,1", "iPhone 7"},
    {"iPhone9,2", "iPhone 7 Plus"},
    {"iPhone9,3", "iPhone 7"},
    {"iPhone9,4", "iPhone 7 Plus"},
});

// The order is by character, not by number: "iPhone10,1" comes before "iPhone8,1" because '1'
// sorts before '8', so a new row may belong in the middle. The strict comparison also rejects two
// equal neighbours.
constexpr bool sorted() {
    for (std::size_t i = 1; i < MODELS.size(); ++i)
        if (!(MODELS[i - 1].product_type < MODELS[i].product_type)) return false;
    return true;
}
static_assert(sorted(), "MODELS must be sorted by product type and hold each once");

constexpr std::string_view UNKNOWN = "iPhone";

}  // namespace

// The returned view points at a string literal, so it outlives `product_type`.
std::string_view model_name(const std::optional<std::string>& product_type) noexcept {
    if (!product_type) return UNKNOWN;
    const std::string_view wanted = *product_type;
    const auto found =
        std::lower_bound(std::begin(MODELS), std::end(MODELS), wanted,
                         [](const Model& model, std::string_view key) { return model.product_type < key; });
    // The search gives the first row not below the key, which need not match: "iPhone15,9" lands
    // on "iPhone16,1" and yields "iPhone". A key above the last row, such as "iPhone9,9", gives
    // the end, so that test must come before the row is read.
    return found != std::end(MODELS) && found->product_type == wanted ? found->name : UNKNOWN;
}

}  // namespace ky::model_catalog
