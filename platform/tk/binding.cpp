/*
 * Builds a binding script from a command's name and checked % codes and passes it to Tk's bind as
 * a single argument.
 */
#include "platform/tk/binding.h"

#include <string>

#include "core/error.h"

namespace ky::tk {
namespace {

// Tk's substitutions of one letter; "%%" and anything else would let a caller put text into the
// script.
constexpr std::string_view PERCENT_LETTERS = "#abcdfhikmopstvwxyABDEKMNPRSTWXY";

// Takes exactly a percent sign and one listed character: "%W" passes, "%%" and "%WW" throw.
void check_percent_code(std::string_view code) {
    if (code.size() != 2 || code[0] != '%' || PERCENT_LETTERS.find(code[1]) == std::string_view::npos)
        throw Error("\"" + std::string(code) + "\" is not one of Tk's binding substitutions.");
}

}  // namespace

void bind(Interpreter& interp, std::string_view tag, std::string_view sequence, const Command& command,
          std::initializer_list<std::string_view> percent_codes, BindMode mode) {
    // A released handle has an empty name, and an empty script would make Tk remove the existing
    // binding.
    if (command.name().empty()) throw Error("A binding needs a command.");
    std::string script = mode == BindMode::add ? "+" : "";
    script += command.name();
    for (std::string_view code : percent_codes) {
        check_percent_code(code);
        script += ' ';
        script += code;
    }
    // For a command ::ky::cb17 with %x and %y in add mode, the script is "+::ky::cb17 %x %y".
    interp.call({"bind", Obj(tag), Obj(sequence), Obj(script)});
}

}  // namespace ky::tk
