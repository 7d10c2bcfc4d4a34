#pragma once
// The display name of an iPhone model for Apple's product type identifier (the lockdown value
// "ProductType", for example "iPhone15,2" for an iPhone 14 Pro). Pure data; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace ky::model_catalog {

// The model's name for a product type, or "iPhone" for an identifier the table does not know and
// for nothing. Never throws.
std::string_view model_name(const std::optional<std::string>& product_type) noexcept;

}  // namespace ky::model_catalog
