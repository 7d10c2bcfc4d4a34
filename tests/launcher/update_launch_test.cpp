// Starting the installer: a process of its own that we do not wait for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/unique_fd.h"
#include "launcher/updates.h"
#include "tests/support/temp_dir.h"

namespace ky::updates {
namespace {

using ky::testing::TempDir;

// A descriptor of ours without close-on-exec, which the installer must not inherit.
constexpr int LEAKY_FD = 200;

void make_fifo(const std::filesystem::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
}

// Everything written to the FIFO until its writer closes it, waiting at most 30 s for each part.
std::string read_until_closed(int fd) {
    std::string text;
    for (;;) {
        pollfd wanted{fd, POLLIN, 0};
        if (::poll(&wanted, 1, 30000) != 1) throw std::runtime_error("the installer never wrote its marker");
        char buffer[256];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) return text;
        if (count < 0 && errno != EAGAIN) throw std::runtime_error("reading the marker failed");
        if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
    }
}

TEST(UpdateClientLaunch, StartsTheInstallerInItsOwnSessionAndReturnsAtOnce) {
    TempDir dir;
    make_fifo(dir / "marker");
    make_fifo(dir / "go");
    const std::filesystem::path script = dir / "Kestrelyn-Setup.exe";
    // It reports itself, then waits for the test: launch has returned by then, or the test hangs.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "fd=closed; [ -e /proc/$$/fd/" << LEAKY_FD << " ] && fd=inherited\n"
                          << "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $# $0 $fd\" > '" << (dir / "marker").string()
                          << "'\n"
                          << "read line < '" << (dir / "go").string() << "'\n";
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    UniqueFd marker(::open((dir / "marker").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(marker);
    ASSERT_EQ(::dup2(marker.get(), LEAKY_FD), LEAKY_FD);
    UniqueFd leaky(LEAKY_FD);

    launch(script);

    std::istringstream report(read_until_closed(marker.get()));
    pid_t pid = 0, session = 0;
    int arguments = -1;
    std::string name, fd;
    report >> pid >> session >> arguments >> name >> fd;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(session, pid);  // the leader of a new session
    EXPECT_EQ(arguments, 0);  // its path is its only argument
    EXPECT_EQ(name, script.string());
    EXPECT_EQ(fd, "closed");

    // Let it finish and reap it: it is our child, though launch does not wait for it.
    UniqueFd go(::open((dir / "go").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(go);
    ASSERT_EQ(::write(go.get(), "go\n", 3), 3);
    go.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UpdateClientLaunch, AFileThatCannotRunFailsWithTheSystemsText) {
    TempDir dir;
    const std::filesystem::path installer = dir / "Kestrelyn-Setup.exe";
    std::ofstream(installer) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(installer.c_str(), 0600), 0);
    try {
        launch(installer);
        FAIL() << "no failure";
    } catch (const OsError& error) {
        EXPECT_EQ(error.error_number(), EACCES);
        EXPECT_EQ(std::string(error.what()), std::strerror(EACCES));
    }
}

}  // namespace
}  // namespace ky::updates
