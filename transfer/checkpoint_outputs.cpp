/*
 * Serialises a checkpoint's outputs to JSON by hand, which keeps spacing, key order and escapes
 * fixed, and picks the lower-case extension out of a path. Text is walked one character at a time:
 * ASCII is handled here, and longer sequences go through decode_utf8.
 */
#include "transfer/checkpoint_outputs.h"

#include <cstdio>

#include "transfer/utf8.h"

namespace ky::copy_records {
namespace {

void append_escape(std::string& json, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "\\u%04x", value);
    json += text;
}

void append_string(std::string& json, std::string_view text) {
    json += '"';
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '"' || c == '\\') json += '\\';
            json += static_cast<char>(c);
            ++at;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '\b':
                    json += "\\b";
                    break;
                case '\f':
                    json += "\\f";
                    break;
                case '\n':
                    json += "\\n";
                    break;
                case '\r':
                    json += "\\r";
                    break;
                case '\t':
                    json += "\\t";
                    break;
                default:
                    append_escape(json, c);
            }
            ++at;
            continue;
        }
        char32_t code = 0;
        const size_t length = decode_utf8(text, at, code);
        if (length == 0) {
            append_escape(json, 0xdc00 + c);
            ++at;
        } else if (code >= 0x10000) {
            code -= 0x10000;
            append_escape(json, 0xd800 + (code >> 10));
            append_escape(json, 0xdc00 + (code & 0x3ff));
            at += length;
        } else {
            append_escape(json, code);
            at += length;
        }
    }
    json += '"';
}

}  // namespace

std::string outputs_json(const std::vector<checkpoint_output>& outputs) {
    std::string json = "[";
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (i > 0) json += ", ";
        json += "{\"path\": ";
        append_string(json, outputs[i].path);
        json += ", \"size\": " + std::to_string(outputs[i].size) + ", \"sha256\": ";
        append_string(json, outputs[i].sha256);
        json += '}';
    }
    json += ']';
    return json;
}

std::string lower_extension(std::string_view path) {
    const size_t separator = path.find_last_of("/\\");
    const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    const size_t dot = name.rfind('.');
    // The last dot counts only when another character stands before it: "a.JPG" gives ".jpg", but
    // ".profile" and "..." give nothing.
    if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot) return {};
    std::string extension(name.substr(dot));
    for (char& c : extension) {
        // Only A to Z change, whatever the locale; bytes of non-ASCII letters stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

}  // namespace ky::copy_records
