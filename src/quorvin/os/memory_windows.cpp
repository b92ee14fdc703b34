// Giving freed memory back on Windows: the C runtime's heap releases its unused pages.
#include <malloc.h>

#include "quorvin/os/memory.hpp"

namespace quorvin {

void release_free_memory() { _heapmin(); }

void share_one_allocation_arena() {}  // the process heap is one already

}  // namespace quorvin
