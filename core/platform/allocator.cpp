// The program's allocator: mimalloc, linked ahead of the C library so that it serves malloc and
// operator new for the whole process (DuckDB keeps its own). The back end's documents are trees of
// many small strings and maps built and dropped per request, where glibc's allocator spends much of
// a request consolidating freed blocks.
//
// Page faults are dear on virtual machines, and a request faults in every page of memory that is new
// to it: mimalloc is asked for 2 MiB pages where the kernel has them (a 32 MB document read into a
// fresh buffer took 85 ms of faults with 4 KiB pages, 5 ms with 2 MiB ones), and it keeps freed memory
// five seconds before handing it back to the kernel (by default at once), so that a large answer
// built right after another reuses its pages.

#include <mimalloc.h>

namespace {

[[maybe_unused]] const bool tuned = [] {
  mi_option_set(mi_option_large_os_pages, 1);
  mi_option_set(mi_option_decommit_delay, 5000);
  return true;
}();

}  // namespace
