#pragma once
// Keeps freed large blocks in the heap for reuse.
//
// File bytes move between the phone worker and the program in 1-4 MiB blocks, allocated and
// freed for every read (also inside libimobiledevice). glibc hands blocks of that size back to
// the kernel on every free (mmap above 128 KiB, trimming of the heap top), so each new block
// page-faults its memory in again; on virtual machines that costs far more than copying the
// bytes. Called once, first thing, by each process that moves file bytes.

namespace ky {

// Returns false when the allocator refused a setting; nothing else changes then.
bool keep_freed_blocks_for_reuse();

}  // namespace ky
