// The main of every test executable. A test that starts device worker processes runs this
// executable again as the worker, so the hand-over comes before GoogleTest.
#include <gtest/gtest.h>

#include "core/worker_handover.h"

int main(int argc, char** argv) {
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
