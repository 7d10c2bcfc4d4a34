// A program like Kestrelyn whose device worker routine is a stand-in: it prints the arguments it
// was handed and ends with status 42.

#include <cstdio>

#include "app/main.h"
#include "core/error.h"
#include "core/worker_handover.h"

namespace {

int stand_in_worker(const std::vector<std::string>& arguments) {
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
