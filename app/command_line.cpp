#include "app/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/error.h"

namespace ky::entry {
namespace {

constexpr const char* PROGRAM = "Kestrelyn";
constexpr const char* DESCRIPTION = "Copy iPhone photos and videos to your computer.";
constexpr const char* HELP_FLAG_HELP = "show this help message and exit";
// argparse's layout: 80 columns less a margin of 2, help texts aligned after the longest flag.
constexpr std::size_t WIDTH = 78;

struct Flag {
    const char* name;  // without the leading "--"
    bool Options::*field;
    const char* help;
};

// In the order they are declared, which is also the order of the usage line and the help.
constexpr Flag FLAGS[] = {
    {"smoke-test", &Options::smoke_test,
     "Check the packaged runtime and hidden window, then exit without connecting to a device."},
    {"classic", &Options::classic, "Use the original window instead of the new interface."},
    {"demo", &Options::demo, "Show the new interface with sample photos and a simulated iPhone."},
    {"debug-ui", &Options::debug_ui, "Allow developer tools in the new interface."},
    {"background", &Options::background, "Start in the tray, for automatic backup when you log in."},
};
constexpr int HELP_VALUE = 'h';
constexpr int FIRST_FLAG_VALUE = 1000;  // getopt_long's value for FLAGS[i] is FIRST_FLAG_VALUE + i

// Words of `text` laid out in lines of at most `width` columns: the first line starts with
// `first`, the others with `indent`. A word longer than a line gets a line of its own.
std::string wrap(std::string_view text, const std::string& first, const std::string& indent, std::size_t width) {
    std::string out = first;
    std::size_t line_length = first.size();
    bool line_has_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(start, end - start);
        if (line_has_word && line_length + 1 + word.size() > width) {
            out += '\n' + indent;
            line_length = indent.size();
            line_has_word = false;
        }
        if (line_has_word) {
            out += ' ';
            ++line_length;
        }
        out += word;
        line_length += word.size();
        line_has_word = true;
        pos = end;
    }
    return out + '\n';
}

// The long option names that a "--name" argument (without its "=value") could stand for:
// itself when it is exact, else every name it is a prefix of.
std::vector<std::string> matches(std::string_view name) {
    std::vector<std::string> names{"help"};
    for (const Flag& flag : FLAGS) names.emplace_back(flag.name);
    if (std::find(names.begin(), names.end(), name) != names.end()) return {std::string(name)};
    std::vector<std::string> found;
    for (const std::string& candidate : names)
        if (candidate.starts_with(name)) found.push_back(candidate);
    return found;
}

[[noreturn]] void fail(std::ostream& err, const std::string& message) {
    err << usage_text() << PROGRAM << ": error: " << message << '\n';
    err.flush();
    throw ExitRequest{2};
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Like argparse, an ambiguous prefix is refused before any flag takes effect, even help.
void refuse_ambiguous(const std::vector<std::string>& arguments, std::ostream& err) {
    for (const std::string& argument : arguments) {
        if (argument == "--") return;
        if (!argument.starts_with("--")) continue;
        const std::string_view name = std::string_view(argument).substr(2, argument.find('=') - 2);
        if (name.empty()) continue;
        const std::vector<std::string> found = matches(name);
        if (found.size() > 1) {
            std::vector<std::string> spelled;
            for (const std::string& each : found) spelled.push_back("--" + each);
            fail(err, "ambiguous option: " + argument + " could match " + join(spelled, ", "));
        }
    }
}

}  // namespace

std::string usage_text() {
    std::string words = "[-h]";
    for (const Flag& flag : FLAGS) words += std::string(" [--") + flag.name + "]";
    const std::string first = std::string("usage: ") + PROGRAM + " ";
    return wrap(words, first, std::string(first.size(), ' '), WIDTH);
}

std::string help_text() {
    std::size_t longest = std::string_view("-h, --help").size();
    for (const Flag& flag : FLAGS) longest = std::max(longest, std::string_view(flag.name).size() + 2);
    const std::size_t column = std::min<std::size_t>(longest + 4, 24);
    const auto entry = [&](const std::string& invocation, std::string_view help) {
        std::string first = "  " + invocation;
        if (first.size() + 2 > column) return first + '\n' + wrap(help, std::string(column, ' '), std::string(column, ' '), WIDTH);
        first.resize(column, ' ');
        return wrap(help, first, std::string(column, ' '), WIDTH);
    };
    std::string text = usage_text() + '\n' + wrap(DESCRIPTION, "", "", WIDTH) + "\noptions:\n";
    text += entry("-h, --help", HELP_FLAG_HELP);
    for (const Flag& flag : FLAGS) text += entry(std::string("--") + flag.name, flag.help);
    return text;
}

Options parse_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    refuse_ambiguous(arguments, err);

    // getopt_long sees only what can be a flag: long options and -h. Everything else (positional
    // words, other single-dash words, anything after "--") is unrecognized as a whole, as argparse
    // reports it, and errors list the words in the order they were given.
    std::vector<std::pair<std::size_t, std::string>> unrecognized;
    std::vector<std::string> texts{PROGRAM};
    std::vector<std::size_t> position{0};
    bool rest_positional = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (rest_positional) {
            unrecognized.emplace_back(i, argument);
        } else if (argument == "--") {
            rest_positional = true;
        } else if (argument.starts_with("--") || argument == "-h") {
            texts.push_back(argument);
            position.push_back(i);
        } else {
            unrecognized.emplace_back(i, argument);
        }
    }
    // getopt_long may permute its argv, so it gets pointers to our copies; a pointer leads back
    // to the word's position.
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const auto position_of = [&](const char* word) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i].data() == word) return position[i];
        return arguments.size();
    };

    std::vector<option> long_options;
    for (std::size_t i = 0; i < std::size(FLAGS); ++i)
        long_options.push_back({FLAGS[i].name, no_argument, nullptr, FIRST_FLAG_VALUE + static_cast<int>(i)});
    long_options.push_back({"help", no_argument, nullptr, HELP_VALUE});
    long_options.push_back({nullptr, 0, nullptr, 0});

    Options options;
    const int argc = static_cast<int>(texts.size());
    opterr = 0;  // we report errors ourselves, in our own words
    optind = 0;  // 0 makes glibc start a fresh scan
    for (;;) {
        const int value = getopt_long(argc, argv.data(), "h", long_options.data(), nullptr);
        if (value == -1) break;
        if (value == HELP_VALUE) {
            out << help_text();
            out.flush();
            throw ExitRequest{0};
        }
        if (value >= FIRST_FLAG_VALUE && value < FIRST_FLAG_VALUE + static_cast<int>(std::size(FLAGS))) {
            options.*(FLAGS[value - FIRST_FLAG_VALUE].field) = true;
            continue;
        }
        // '?': a long option that is unknown, or that was given a value.
        const char* word = argv[optind - 1];
        const std::string argument = word;
        const std::size_t equals = argument.find('=');
        if (argument.starts_with("--") && equals != std::string::npos) {
            const std::vector<std::string> found = matches(std::string_view(argument).substr(2, equals - 2));
            if (found.size() == 1)
                fail(err, "argument --" + found.front() + ": ignored explicit argument '" + argument.substr(equals + 1) + "'");
        }
        unrecognized.emplace_back(position_of(word), argument);
    }
    for (int i = optind; i < argc; ++i) unrecognized.emplace_back(position_of(argv[i]), argv[i]);
    if (!unrecognized.empty()) {
        std::stable_sort(unrecognized.begin(), unrecognized.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> words;
        for (const auto& [index, text] : unrecognized) words.push_back(text);
        fail(err, "unrecognized arguments: " + join(words, " "));
    }
    return options;
}

}  // namespace ky::entry
