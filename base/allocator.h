// The allocator's side of a worker thread that has finished its share of a
// run's work.
#pragma once

// With jemalloc (which the programs allocate through where it is installed):
// the calling thread's cache goes back to its arena and the arena's unused
// pages go back to the system. Without it: nothing. Only the memory's
// residency changes; nothing allocated is touched.
//
// Why: a worker has an arena of its own, and jemalloc returns all of an
// arena's unused pages when the last thread using it ends. Workers ending
// together at the close of a run then free their pages all at once, while
// the run waits, contending in the kernel. A worker that frees its pages
// as soon as it runs out of its own work does it while others still work.
void release_thread_memory();

// With jemalloc: makes the arenas that threads threads take (one each, up
// to jemalloc's number of arenas) now; false when memory ran out. jemalloc
// makes a thread's arena when the thread first allocates, and one that
// cannot be made then (memory exhausted under an address-space limit)
// crashes inside the allocator instead of failing the allocation. Without
// jemalloc: true.
bool reserve_thread_arenas(unsigned threads);
// The threads of the process now (1 when unknown).
unsigned live_thread_count();
