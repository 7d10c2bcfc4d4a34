// A program that does not link the device layer, like main, which opens it only through an
// interface module: its device workers must still be handed over.
#include "core/worker_handover.h"

int main(int argc, char** argv) {
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    return 0;
}
