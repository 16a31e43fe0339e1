// The program's allocator: mimalloc, linked ahead of the C library so that it serves malloc and
// operator new for the whole process (DuckDB keeps its own). The back end's documents are trees of
// many small strings and maps built and dropped per request, where glibc's allocator spends much of
// a request consolidating freed blocks.
//
// mimalloc hands freed memory back to the kernel after a short delay by default; on virtual machines
// a page fault is dear, and a request that builds a large answer right after one that dropped one
// faults every page in again. Freed memory is kept for five seconds instead.

#include <mimalloc.h>

namespace {

[[maybe_unused]] const bool tuned = [] {
  mi_option_set(mi_option_decommit_delay, 5000);
  return true;
}();

}  // namespace
