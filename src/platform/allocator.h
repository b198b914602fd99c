#pragma once

#include <malloc.h>

namespace talvor::app {

// Allocator settings for the launcher process, set first thing in main.
// A download passes every body piece (a few hundred KiB) through a fresh
// buffer. With glibc's adaptive defaults each such buffer is mapped anew or
// carved from memory that was just given back, so every one of its pages
// faults in again: a fifth more CPU than the transfer itself needs. Serving
// buffers below 1 MiB from the heap and keeping up to 4 MiB of freed memory
// for reuse makes them recycle; the few MiB kept are the whole cost.
inline void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace talvor::app
