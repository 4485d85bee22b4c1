// Allocator settings for processes that rebuild large in-memory tables again
// and again (the server, the scenario precompute).
#pragma once

namespace corvane {

// Keeps freed heap memory (up to some tens of MB) in the process instead of
// returning it to the system after every forecast rebuild and faulting it in
// again for the next one, and serves a rebuild's tables from the heap rather
// than from fresh mappings. A forecast rebuild is several times faster with
// it. Every thread shares one heap, so that what is kept does not grow with
// the number of threads that ever allocated.
void tune_allocator_for_repeated_rebuilds();

// Gives the freed heap memory that the setting above keeps back to the
// system (after a request that handled an unusually large body or answer).
void release_freed_memory();

}  // namespace corvane
