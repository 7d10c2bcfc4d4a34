#pragma once
// A piece of a test that needs a process of its own from its very start, such as one that watches
// what the program's exit does to threads still at work: this test program, started again with a
// role's argument, plays that role instead of running its tests and ends with the role's status,
// returning from main as any program does. main hands such a process over after the device worker
// hand-over and before GoogleTest.

#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace ky::testing {

// The role's body; its result is the process's exit status.
using ChildRole = int (*)();

// Registers a role under `name`. Call it in a static initialiser, so that the program started
// again has the role too. Returns true (for the initialiser to keep).
bool register_child_role(const std::string& name, ChildRole role);

// When the first argument names a registered role: plays it and returns its status (2 for a role
// nobody registered). Otherwise nothing, and the tests run as usual.
std::optional<int> play_child_role(int argc, char** argv);

// This test program, started in the role `name`.
Launch child_role_launch(const std::string& name);

}  // namespace ky::testing
