#pragma once
// Standard input, output and error of a process that may have been started with some of them
// closed (`Kestrelyn 2>&-`). A closed one is a free descriptor number: the next file or socket the
// process opens would take it, and every write meant for standard error (a library's warning, the
// start-up error text) would land in the log file or on a phone's connection.

namespace ky {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, and records whether standard
// error was open. Call first thing in a process, before anything opens a descriptor; later calls
// change nothing. Never throws; a /dev/null that cannot be opened leaves that descriptor closed.
void guard_standard_streams() noexcept;

// Whether this process has a standard error of its own: what guard_standard_streams found, or, in a
// process that never called it, whether descriptor 2 is open now. Any thread.
bool has_standard_error() noexcept;

}  // namespace ky
