// The kolvex program's heap in transparent huge pages.
//
// The first touch of every heap page costs a page fault, and on a virtual
// machine a fault costs microseconds: an index run touches tens of thousands of
// heap pages, most of them once, on every thread. glibc puts its heaps in
// transparent huge pages, a fault per 2 MiB instead of per 4 KiB, when its
// tunable glibc.malloc.hugetlb is 1 (GLIBC_TUNABLES), and reads tunables only as
// a program starts. So the program starts itself once more with the tunable
// added, and the restarted program puts the caller's GLIBC_TUNABLES back before
// anything else runs: the programs kolvex starts see the environment it was given.
//
// Nothing is restarted when the caller chose a glibc.malloc.hugetlb of their
// own, when the machine has transparent huge pages switched off, in sanitizer
// builds (their allocator is not glibc's), or when the restart fails (then the
// program goes on as it was started).
//
// Thread-safety: first thing in main, before any thread starts.
#pragma once

namespace kolvex::cli {

// Restarts the program with a huge-page heap (execv), or returns when it runs
// with one already or is not to be restarted.
void use_huge_page_heap(char** argv);

}  // namespace kolvex::cli
