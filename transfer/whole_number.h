#pragma once
// A count given by a caller as an integer, a real number or a text, converted the way the
// controller's arguments are: a real number is cut toward zero, a text must be a whole number in
// decimal (surrounding spaces allowed); anything else fails with the conversion error.

#include <cstdint>
#include <string>
#include <variant>

namespace ky::pull_engine {

class WholeNumber {
public:
    WholeNumber(int value) : value_(static_cast<std::int64_t>(value)) {}
    WholeNumber(long value) : value_(static_cast<std::int64_t>(value)) {}
    WholeNumber(long long value) : value_(static_cast<std::int64_t>(value)) {}
    WholeNumber(double value) : value_(value) {}
    WholeNumber(std::string text) : value_(std::move(text)) {}
    WholeNumber(const char* text) : value_(std::string(text)) {}

    // The integer value; throws ky::Error with the conversion error's text when there is none.
    std::int64_t convert() const;

private:
    std::variant<std::int64_t, double, std::string> value_;
};

}  // namespace ky::pull_engine

namespace ky::pull_engine {

// A count for a user text, with "," between groups of three digits (1234 gives "1,234").
std::string with_thousands(std::int64_t value);

}  // namespace ky::pull_engine
