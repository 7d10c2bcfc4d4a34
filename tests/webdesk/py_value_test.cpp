// Every value rule of the new interface in one table: each row is one value with its truth, text
// form, whole number (or conversion error) and map (or conversion error).
#include "webdesk/py_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "core/error.h"
#include "tests/support/case_name.h"

namespace ky::webdesk {
namespace {

using Value = nlohmann::ordered_json;
// Numbers outside 64 bits are expected to clamp to these bounds: 1e30 gives MAX and -1.5e30 gives
// MIN.
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

// A type of its own keeps an expected error apart from an expected value in the variants of Row,
// where a plain text could pass for a JSON value.
struct Refused {
    std::string message;
};

// In `whole` and `map` the alternative held decides what the test expects: a result to compare, or
// a Refused whose message must match in full.
struct Row {
    std::string name;
    Value value;
    bool truth;
    std::string text;
    std::variant<std::int64_t, Refused> whole;
    std::variant<Value, Refused> map;
};

// The spelling picks the kind of number: "0" parses as an integer and "0.0" as a real, and the
// rows expect different text forms and map errors for them. NaN and infinity have no JSON
// spelling, so their rows build the value directly.
Value json(const char* text) {
    return Value::parse(text);
}

// These must stay above ROWS: objects of one source file are initialised in the order of their
// definitions, and the rows copy these texts.
const Refused NOT_ITERABLE_INT{"'int' object is not iterable"};
const Refused NOT_ITERABLE_FLOAT{"'float' object is not iterable"};
const Refused NOT_ITERABLE_BOOL{"'bool' object is not iterable"};
// A text counts as a sequence of characters, so its first element has length 1. That holds for
// "Åsa" too, whose first letter takes two bytes in UTF-8.
const Refused ONE_CHARACTER{"dictionary update sequence element #0 has length 1; 2 is required"};
// The text enters the message as given, blanks included, so " - " is quoted as ' - '.
Refused invalid_literal(const std::string& text) {
    return {"invalid literal for int() with base 10: '" + text + "'"};
}
Refused no_int_form(const std::string& type) {
    return {"int() argument must be a string, a bytes-like object or a real number, not '" + type + "'"};
}

// Many rows sit on the edge of a rule. Reals are cut toward zero, so -2.9 gives -2, not -3. The
// text form is positional at 1e15 and 0.0001 but has an exponent at 1e16 and 0.00001. A list
// becomes a map pair by pair: b=1, a=2, b=3 places b, then a, then overwrites b where it stands,
// giving {"b": 3, "a": 2}. Empty text and an empty list have no element to refuse, so both give an
// empty map.
const Row ROWS[] = {
    {"false", json("false"), false, "False", 0, NOT_ITERABLE_BOOL},
    {"true", json("true"), true, "True", 1, NOT_ITERABLE_BOOL},
    {"zero", json("0"), false, "0", 0, NOT_ITERABLE_INT},
    {"negative integer", json("-42"), true, "-42", -42, NOT_ITERABLE_INT},
    {"largest unsigned saturates", json("18446744073709551615"), true, "18446744073709551615", MAX,
     NOT_ITERABLE_INT},
    {"real zero", json("0.0"), false, "0.0", 0, NOT_ITERABLE_FLOAT},
    {"negative real zero", Value(-0.0), false, "-0.0", 0, NOT_ITERABLE_FLOAT},
    {"real cut toward zero", json("2.9"), true, "2.9", 2, NOT_ITERABLE_FLOAT},
    {"negative real cut toward zero", json("-2.9"), true, "-2.9", -2, NOT_ITERABLE_FLOAT},
    {"real with a half", json("2.5"), true, "2.5", 2, NOT_ITERABLE_FLOAT},
    {"whole real keeps its point", json("3.0"), true, "3.0", 3, NOT_ITERABLE_FLOAT},
    {"largest positional real", json("1e15"), true, "1000000000000000.0", 1000000000000000,
     NOT_ITERABLE_FLOAT},
    {"exponent form from 1e16", json("1e16"), true, "1e+16", 10000000000000000, NOT_ITERABLE_FLOAT},
    {"smallest positional real", json("0.0001"), true, "0.0001", 0, NOT_ITERABLE_FLOAT},
    {"exponent form below 1e-4", json("0.00001"), true, "1e-05", 0, NOT_ITERABLE_FLOAT},
    {"long fraction", json("123456789.125"), true, "123456789.125", 123456789, NOT_ITERABLE_FLOAT},
    {"shortest digits", json("0.1"), true, "0.1", 0, NOT_ITERABLE_FLOAT},
    {"huge real saturates", json("1e30"), true, "1e+30", MAX, NOT_ITERABLE_FLOAT},
    {"huge negative real saturates", json("-1.5e30"), true, "-1.5e+30", MIN, NOT_ITERABLE_FLOAT},
    {"not a number", Value(std::nan("")), true, "nan", Refused{"cannot convert float NaN to integer"},
     NOT_ITERABLE_FLOAT},
    {"infinity", Value(-INFINITY), true, "-inf", Refused{"cannot convert float infinity to integer"},
     NOT_ITERABLE_FLOAT},
    {"empty text", json(R"("")"), false, "", invalid_literal(""), Value::object()},
    {"text with blanks and sign", json(R"("  -5 ")"), true, "  -5 ", -5, ONE_CHARACTER},
    {"text with plus sign", json(R"("+7")"), true, "+7", 7, ONE_CHARACTER},
    {"text of a real is refused", json(R"("2.5")"), true, "2.5", invalid_literal("2.5"), ONE_CHARACTER},
    {"text of a word is refused", json(R"("lots")"), true, "lots", invalid_literal("lots"), ONE_CHARACTER},
    {"sign alone is refused", json(R"(" - ")"), true, " - ", invalid_literal(" - "), ONE_CHARACTER},
    {"huge text saturates", json(R"("99999999999999999999")"), true, "99999999999999999999", MAX,
     ONE_CHARACTER},
    {"huge negative text saturates", json(R"("-99999999999999999999")"), true, "-99999999999999999999", MIN,
     ONE_CHARACTER},
    {"smallest 64 bit text", json(R"("-9223372036854775808")"), true, "-9223372036854775808", MIN,
     ONE_CHARACTER},
    {"non ASCII text unchanged", json(R"("Åsa")"), true, "Åsa", invalid_literal("Åsa"), ONE_CHARACTER},
    {"null", json("null"), false, "None", no_int_form("NoneType"),
     Refused{"'NoneType' object is not iterable"}},
    {"empty list", json("[]"), false, "[]", no_int_form("list"), Value::object()},
    {"repeated key keeps its place and takes the last value", json(R"([["b", 1], ["a", 2], ["b", 3]])"), true,
     R"([["b",1],["a",2],["b",3]])", no_int_form("list"), json(R"({"b": 3, "a": 2})")},
    {"repeated key", json(R"([["a", 1], ["a", 2]])"), true, R"([["a",1],["a",2]])", no_int_form("list"),
     json(R"({"a": 2})")},
    {"keys that are not texts use their text form", json(R"([[1, "x"], [null, true], [2.5, 0]])"), true,
     R"([[1,"x"],[null,true],[2.5,0]])", no_int_form("list"), json(R"({"1": "x", "None": true, "2.5": 0})")},
    {"pair too long", json(R"([["a", 1, 2]])"), true, R"([["a",1,2]])", no_int_form("list"),
     Refused{"dictionary update sequence element #0 has length 3; 2 is required"}},
    {"element not a sequence", json(R"([["a", 1], 5])"), true, R"([["a",1],5])", no_int_form("list"),
     Refused{"cannot convert dictionary update sequence element #1 to a sequence"}},
    {"list as key", json(R"([[["k"], 1]])"), true, R"([[["k"],1]])", no_int_form("list"),
     Refused{"unhashable type: 'list'"}},
    {"invalid UTF-8 in a list is replaced", Value::array({std::string("a\xff")}), true, "[\"a\xEF\xBF\xBD\"]",
     no_int_form("list"), Refused{"cannot convert dictionary update sequence element #0 to a sequence"}},
    {"empty map", json("{}"), false, "{}", no_int_form("dict"), Value::object()},
    {"map kept in its order", json(R"({"z": 1, "a": "b"})"), true, R"({"z":1,"a":"b"})", no_int_form("dict"),
     json(R"({"z": 1, "a": "b"})")},
};

// GoogleTest finds this by argument lookup, so it must stay in Row's namespace; without it a
// failure would show the row as raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskPyValue : public ::testing::TestWithParam<Row> {};

// The checks are EXPECTs, so a wrong truth or text form does not hide the results after it. An
// exception from a conversion that the row expects to succeed is not caught here and ends that
// row's test.
TEST_P(WebdeskPyValue, TruthTextWholeNumberAndMap) {
    const Row& row = GetParam();
    EXPECT_EQ(py_value::truth(row.value), row.truth);
    EXPECT_EQ(py_value::str(row.value), row.text);

    if (const auto* number = std::get_if<std::int64_t>(&row.whole)) {
        EXPECT_EQ(py_value::whole_number(row.value), *number);
    } else {
        // Caught by hand because the message is compared too; the failure line is reached only
        // when the call returns normally.
        try {
            py_value::whole_number(row.value);
            ADD_FAILURE() << "whole_number did not refuse";
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), std::get<Refused>(row.whole).message);
        }
    }

    if (const auto* map = std::get_if<Value>(&row.map)) {
        const Value got = py_value::dict(row.value);
        // dump() compares the key order too, which == on ordered_json already does; the text
        // makes a failure readable.
        EXPECT_EQ(got.dump(), map->dump());
    } else {
        // The message carries the position of the refused element: [["a", 1], 5] passes element #0
        // and must be refused at #1.
        try {
            py_value::dict(row.value);
            ADD_FAILURE() << "dict did not refuse";
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), std::get<Refused>(row.map).message);
        }
    }
}

// Row names contain blanks, which GoogleTest does not accept in test names, so a generator
// returning them unchanged would not do.
INSTANTIATE_TEST_SUITE_P(Table, WebdeskPyValue, ::testing::ValuesIn(ROWS), ky::testing::CaseName());

}  // namespace
}  // namespace ky::webdesk
