#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <string>

#include "core/error.h"
#include "launcher/updates.h"

extern char** environ;

namespace ky::updates {
namespace {

// Frees posix_spawn's attribute objects however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        if (const int status = posix_spawn_file_actions_init(&actions); status != 0) {
            throw OsError(status, std::strerror(status));
        }
        if (const int status = posix_spawnattr_init(&attributes); status != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw OsError(status, std::strerror(status));
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

void check_spawn(int status) {
    if (status != 0) throw OsError(status, std::strerror(status));
}

}  // namespace

void launch(const std::filesystem::path& installer) {
    SpawnSetup setup;
    // The installer inherits none of our descriptors; its standard streams lead nowhere, so that
    // nothing it writes lands in a file we opened.
    check_spawn(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
    check_spawn(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0));
    check_spawn(posix_spawn_file_actions_adddup2(&setup.actions, 1, 2));
    check_spawn(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    // A session of its own, so that it outlives us and our terminal; no signal blocked or ignored
    // because the spawning thread had it so.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    check_spawn(posix_spawnattr_setsigmask(&setup.attributes, &none));
    check_spawn(posix_spawnattr_setsigdefault(&setup.attributes, &all));
    check_spawn(posix_spawnattr_setflags(&setup.attributes,
                                         POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::string path = installer.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // Not waited for: the program quits soon after, so that the installer can replace it.
    check_spawn(posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv, environ));
}

}  // namespace ky::updates
