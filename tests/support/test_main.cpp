// The main of every test executable. A test that starts device worker processes runs this
// executable again as the worker, and a test that needs a process of its own from its start runs
// it again in a role (child_role.h), so both hand-overs come before GoogleTest.
#include <gtest/gtest.h>

#include "core/worker_handover.h"
#include "tests/support/child_role.h"

int main(int argc, char** argv) {
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    if (auto status = ky::testing::play_child_role(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
