#pragma once
// Giving freed heap memory back to the system (memory_posix.cpp, memory_windows.cpp). After a
// burst of large answers the allocator keeps the freed pages for reuse; the server calls this
// when a burst is over, so the resident size returns towards where it was before.
namespace orvex {

// Returns free heap pages to the system where the allocator allows it (glibc's malloc_trim,
// the CRT's _heapmin); a no-op elsewhere. Thread-safe; may take a few milliseconds.
void ReturnFreeMemory();

}  // namespace orvex
