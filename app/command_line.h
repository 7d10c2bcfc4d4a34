#pragma once
// The program's command line: five flags and the usual help flag, parsed with getopt_long (whose
// unambiguous-prefix rule we keep) and reported in the familiar argparse style.

#include <ostream>
#include <string>
#include <vector>

namespace ky::entry {

// Each field is true when its flag was given.
struct Options {
    bool smoke_test = false;
    bool classic = false;
    bool demo = false;
    bool debug_ui = false;
    bool background = false;
};

// Parses the arguments that follow the program name. `-h`/`--help` writes the help to `out` and
// throws ExitRequest{0}. An undeclared option, an ambiguous prefix, a value given to a flag or any
// positional argument writes the usage line and an error to `err` and throws ExitRequest{2}.
// Main thread only (getopt_long keeps global state).
Options parse_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// The usage line(s), ending with a line break.
std::string usage_text();

// The whole help: usage, description and one entry per flag.
std::string help_text();

}  // namespace ky::entry
