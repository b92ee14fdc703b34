// Giving freed memory back on macOS: the default zones release what they can.
#include <malloc/malloc.h>

#include "quorvin/os/memory.hpp"

namespace quorvin {

void release_free_memory() { malloc_zone_pressure_relief(nullptr, 0); }

void share_one_allocation_arena() {}  // the system allocator has no such setting

}  // namespace quorvin
