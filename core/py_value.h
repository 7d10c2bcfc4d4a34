#pragma once
// How the new interface reads a JSON value that arrives from the page or a settings file: the
// truth, text form, whole-number form and map form of a value, with the outcomes Python gives
// for the same value. Keeping these in one place means every setting, page call and update
// record converts alike.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ky::py_value {

using Value = nlohmann::ordered_json;

// False for false, 0, 0.0, "", [], {} and null; true for every other value.
bool truth(const Value& value);

// The text form: a text as it is, an integer in decimal, "True"/"False", "None", a real number
// as Python prints it (2.5, 3.0, 1e+16, 1e-05, inf, nan). A list or a map gives its compact
// JSON text; no caller passes one, so that form only has to be readable. Never throws: bytes
// that are not UTF-8 inside a list or map are replaced.
std::string str(const Value& value);

// The whole-number form: an integer as it is, a real number cut toward zero, true 1, false 0,
// a text holding a decimal whole number (an optional sign, surrounding blanks allowed). Numbers
// beyond 64 bits saturate at the nearest 64-bit limit; every caller clamps the result or looks
// it up, so the outcome is the one an unbounded integer would give.
// Throws ky::Error with Python's conversion text for any other value, NaN and infinity.
std::int64_t whole_number(const Value& value);

// The map form: a map as it is, or a list of two-element lists taken as key-value pairs in
// order (a repeated key keeps its first place and takes the last value; a key that is not a
// text is keyed by its text form). Throws ky::Error with Python's conversion text otherwise.
Value dict(const Value& value);

// The real number as Python's repr() writes it: the shortest text that reads back the same,
// in positional form for exponents -4 to 15 and in exponent form outside.
std::string real_text(double value);

}  // namespace ky::py_value
