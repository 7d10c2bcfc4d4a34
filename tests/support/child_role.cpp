/*
 * Keeps a table from role name to function and turns the first command-line argument back into a
 * call of one; the launch built here and the process it starts agree through one prefix.
 */
#include "tests/support/child_role.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace ky::testing {
namespace {

constexpr const char* ROLE_PREFIX = "--ky-test-child-role=";

// A function-local static is built on first use, so registering from static initialisers works in
// whatever order they run.
std::map<std::string, ChildRole>& roles() {
    static std::map<std::string, ChildRole> registered;
    return registered;
}

}  // namespace

bool register_child_role(const std::string& name, ChildRole role) {
    roles()[name] = role;
    return true;
}

std::optional<int> play_child_role(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], ROLE_PREFIX, std::strlen(ROLE_PREFIX)) != 0) return std::nullopt;
    const std::string name = argv[1] + std::strlen(ROLE_PREFIX);
    const auto found = roles().find(name);
    if (found == roles().end()) {
        std::fprintf(stderr, "No test role is called %s.\n", name.c_str());
        return 2;
    }
    return found->second();
}

Launch child_role_launch(const std::string& name) {
    return {
        .program = std::filesystem::read_symlink("/proc/self/exe"), .args = {ROLE_PREFIX + name}, .env = {}};
}

}  // namespace ky::testing
