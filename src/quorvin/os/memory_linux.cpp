// Giving freed memory back on Linux: glibc's malloc_trim releases the free pages of every arena,
// not only the top of the heap; one arena for all threads keeps fewer such pages.
#include <malloc.h>

#include "quorvin/os/memory.hpp"

namespace quorvin {

void release_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void share_one_allocation_arena() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace quorvin
