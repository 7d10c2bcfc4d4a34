#pragma once
// Reading a CSV receipt back in a test: records of fields in the common dialect (CRLF between
// records, quoted fields that may hold commas, quotes and line breaks of their own).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ky::testing {

inline std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(std::move(field)), field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            record.push_back(std::move(field)), field.clear();
            records.push_back(std::move(record)), record.clear();
            ++i;
        } else {
            field += c;
        }
    }
    EXPECT_TRUE(field.empty() && record.empty()) << "text after the last record end";
    return records;
}

// The records of a receipt's bytes, after the UTF-8 byte order mark it starts with.
inline std::vector<std::vector<std::string>> receipt_records(std::string_view bytes) {
    EXPECT_TRUE(bytes.starts_with("\xef\xbb\xbf")) << "no byte order mark";
    return parse_csv(bytes.substr(bytes.starts_with("\xef\xbb\xbf") ? 3 : 0));
}

}  // namespace ky::testing
