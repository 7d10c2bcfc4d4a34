#pragma once
// Reading a diagnostic log back in a test: one record per "LEVEL logger: message" line, with the
// lines that follow it (its stack trace).

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ky::testing {

struct LogRecord {
    std::string line;   // "INFO main: Kestrelyn closed."
    std::string trace;  // the lines after it
};

inline std::vector<LogRecord> read_log(const std::filesystem::path& path) {
    static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\w+) \[[^\]]*\] ([^:]+): (.*)$)");
    std::vector<LogRecord> records;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, head))
            records.push_back({match[1].str() + " " + match[2].str() + ": " + match[3].str(), ""});
        else if (!records.empty())
            records.back().trace += line + "\n";
    }
    return records;
}

}  // namespace ky::testing
