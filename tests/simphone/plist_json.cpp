/*
 * Converts between JSON values and libplist's node trees, in both directions. Outgoing JSON is
 * built into a tree by a recursive walk, serialized as XML or binary, and the tree is freed on
 * return. Incoming bytes are recognized as binary or XML by their first eight bytes, parsed into a
 * tree, copied into JSON and freed, so callers of the public functions hold plain values and no
 * libplist memory. The small accessors at the end answer with an empty string instead of throwing
 * when the value has another type.
 */
#include "tests/simphone/plist_json.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "core/error.h"

namespace ky::simphone {
namespace {

// plist_t is a plain void pointer, so the owner is a unique_ptr to void with this deleter.
// plist_free releases the whole tree below the node, so only a root may be owned this way.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Returns a new tree that the caller must free or hand to a parent. Dict and array take over the
// children added to them, so only the root is left to free.
plist_t to_node(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            plist_t dict = plist_new_dict();
            for (const auto& [key, member] : value.items()) {
                // A property list has no null, so the member is left out. Arrays skip nulls as
                // well, which moves later items forward: [1, null, 2] becomes two items.
                if (member.is_null()) continue;
                plist_dict_set_item(dict, key.c_str(), to_node(member));
            }
            return dict;
        }
        case Json::value_t::array: {
            plist_t array = plist_new_array();
            for (const auto& member : value)
                if (!member.is_null()) plist_array_append_item(array, to_node(member));
            return array;
        }
        case Json::value_t::string: return plist_new_string(value.get_ref<const std::string&>().c_str());
        case Json::value_t::boolean: return plist_new_bool(value.get<bool>() ? 1 : 0);
        case Json::value_t::number_integer: return plist_new_uint(static_cast<uint64_t>(value.get<int64_t>()));
        case Json::value_t::number_unsigned: return plist_new_uint(value.get<uint64_t>());
        case Json::value_t::number_float: return plist_new_real(value.get<double>());
        case Json::value_t::binary: {
            const auto& bytes = value.get_binary();
            return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        // Containers drop their nulls before recursing, so a null gets here only as the outermost
        // value.
        default: throw Error("A null value cannot become a property list node");
    }
}

// Copies the tree into JSON and leaves the nodes with their owner. Integers come back as unsigned
// JSON numbers.
Json from_node(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            Json object = Json::object();
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t member = nullptr;
                // The key is a copy that must be freed here, while member still belongs to the
                // dict. A null key marks the end.
                plist_dict_next_item(node, iter, &key, &member);
                if (!key) break;
                object[key] = from_node(member);
                std::free(key);
            }
            std::free(iter);
            return object;
        }
        case PLIST_ARRAY: {
            Json array = Json::array();
            const uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) array.push_back(from_node(plist_array_get_item(node, i)));
            return array;
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            Json result = text ? std::string(text) : std::string();
            std::free(text);
            return result;
        }
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return flag != 0;
        }
        case PLIST_UINT: {
            uint64_t number = 0;
            plist_get_uint_val(node, &number);
            return number;
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            return number;
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Json result = data_value(std::string_view(bytes ? bytes : "", bytes ? length : 0));
            std::free(bytes);
            return result;
        }
        // Node types without a case above, such as dates, turn into null, and to_node would then
        // drop them from a container.
        default: return nullptr;
    }
}

}  // namespace

std::string to_xml_plist(const Json& value) {
    PlistPtr node(to_node(value));
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &text, &length);
    if (!text) throw Error("plist_to_xml failed");
    std::string result(text, length);
    // libplist allocated the text, so it is given back through the library after the copy.
    plist_to_xml_free(text);
    return result;
}

std::string to_binary_plist(const Json& value) {
    PlistPtr node(to_node(value));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node.get(), &bytes, &length);
    if (!bytes) throw Error("plist_to_bin failed");
    std::string result(bytes, length);
    plist_to_bin_free(bytes);
    return result;
}

Json parse_plist(std::string_view bytes) {
    plist_t node = nullptr;
    // Anything without the binary magic, including input shorter than eight bytes, goes to the XML
    // parser.
    if (bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00")
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    if (!node) throw Error("Not a property list");
    // Owned before the conversion, so the tree is freed even if from_node throws.
    PlistPtr owned(node);
    return from_node(node);
}

Json data_value(std::string_view bytes) {
    // The explicit binary type matters: a plain vector of bytes would become a JSON array of
    // numbers, and then a plist array instead of data.
    return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

std::string data_bytes(const Json& value) {
    if (!value.is_binary()) return {};
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

std::string string_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

}  // namespace ky::simphone
