// Stand-ins for the new interface module, built only for tests. One source, one behaviour per
// build: STANDIN_RESULT (run returns that status), STANDIN_NOTHING (run gives no result),
// STANDIN_THROWS (run fails) or STANDIN_CRASHES (run puts a SIGSEGV handler in front of the
// program's, as JavaScriptCore does when the web view loads, prints "crashing" on standard output,
// waits for its standard input to end, then reads from an invalid address). Each logs on "webdesk"
// what it was given, and names the resource folder's "webui" as its page folder.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/module_entries.h"
#include "core/error.h"
#include "core/log.h"
#include "core/resource_folder.h"

#if defined(STANDIN_CRASHES)
namespace {

struct sigaction g_previous {};

// What JavaScriptCore's handler does with a fault that is not its own: it hands the fault to the
// handler it found when it was installed, then returns to the faulting instruction.
void pass_the_fault_on(int number, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO)
        g_previous.sa_sigaction(number, info, context);
    else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN)
        g_previous.sa_handler(number);
}

}  // namespace
#endif

bool ky_webdesk_run(const ky::module_entries::WebdeskRunOptions* options, int* status) {
    ky::logger("webdesk")->info("Stand-in new interface ran (debug={} demo={} background={}).", options->debug,
                                options->demo, options->background);
#if defined(STANDIN_RESULT)
    *status = STANDIN_RESULT;
    return true;
#elif defined(STANDIN_NOTHING)
    (void)status;
    return false;
#elif defined(STANDIN_THROWS)
    (void)status;
    throw ky::Error("The stand-in web view host could not be loaded.");
#elif defined(STANDIN_CRASHES)
    (void)status;
    struct sigaction in_front {};
    in_front.sa_sigaction = &pass_the_fault_on;
    sigemptyset(&in_front.sa_mask);
    in_front.sa_flags = SA_SIGINFO;
    if (::sigaction(SIGSEGV, &in_front, &g_previous) != 0)
        throw ky::Error("The stand-in could not put its handler in front.");
    std::puts("crashing");
    std::fflush(stdout);
    char ignored;
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    volatile int* volatile nowhere = nullptr;
    return *nowhere == 0;
#else
#error "choose a behaviour"
#endif
}

const char* ky_webdesk_webui() {
    static const std::string folder = (ky::resource_folder() / "webui").string();
    return folder.c_str();
}
