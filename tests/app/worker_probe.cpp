// A program like Kestrelyn whose device worker routine is a stand-in: it prints the arguments it
// was handed and ends with status 42. Handed "--descriptors=FILE" first, it writes instead what
// its standard input, output and error are (one target a line, "closed" for none) into FILE.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/main.h"
#include "core/error.h"
#include "core/worker_handover.h"

namespace {

constexpr std::string_view DESCRIPTORS = "--descriptors=";

std::string target_of(int fd) {
    char target[256];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length < 0 ? "closed" : std::string(target, static_cast<std::size_t>(length));
}

int stand_in_worker(const std::vector<std::string>& arguments) {
    if (!arguments.empty() && arguments[0].starts_with(DESCRIPTORS)) {
        std::ofstream report(arguments[0].substr(DESCRIPTORS.size()));
        for (int fd = 0; fd <= 2; ++fd) report << target_of(fd) << "\n";
        return 42;
    }
    for (const std::string& argument : arguments) std::printf("%s\n", argument.c_str());
    return 42;
}

}  // namespace

int main(int argc, char** argv) {
    ky::register_worker_routine(&stand_in_worker);
    try {
        return ky::main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ky::ExitRequest& request) {
        return request.status;
    }
}
