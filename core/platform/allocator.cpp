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
//
// Blocks of megabytes (a decoded answer's rows, a document's text) are served from address space
// reserved at start-up, 4 GiB of it, none of it committed until used: without it, each such block is
// mapped afresh from the kernel and unmapped when freed, and every request that builds one pays its
// page faults again (decoding a 300,000-row answer ran at 180 MB/s instead of 430). The reservation
// is kept to half the machine's memory, so that the kernel's overcommit check never refuses it; past
// it, blocks come from the kernel as before.

#include <mimalloc.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace {

[[maybe_unused]] const bool tuned = [] {
  mi_option_set(mi_option_large_os_pages, 1);
  mi_option_set(mi_option_decommit_delay, 5000);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  std::size_t reserve = std::size_t{4} << 30;
  if (pages > 0 && page_size > 0) reserve = std::min(reserve, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 2);
  mi_reserve_os_memory(reserve, /*commit=*/true, /*allow_large=*/true);
  return true;
}();

}  // namespace
