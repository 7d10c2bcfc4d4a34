// A stand-in for ky::main: prints the device back end it sees and each argument it was given,
// then returns FAKE_MAIN_STATUS or throws an exit request with FAKE_MAIN_EXIT_REQUEST.

#include <cstdio>
#include <cstdlib>

#include "app/main.h"
#include "core/error.h"

namespace ky {

int main(const std::vector<std::string>& argv) {
    const char* bridge = std::getenv("KESTRELYN_PHONE_BRIDGE");
    std::printf("bridge=%s\n", bridge ? bridge : "(unset)");
    for (const std::string& argument : argv) std::printf("arg=[%s]\n", argument.c_str());
    if (const char* status = std::getenv("FAKE_MAIN_EXIT_REQUEST")) throw ExitRequest{std::atoi(status)};
    const char* status = std::getenv("FAKE_MAIN_STATUS");
    return status ? std::atoi(status) : 0;
}

}  // namespace ky
