#pragma once
// Giving memory the process has freed back to the system.

namespace quorvin {

// Returns the allocator's free pages to the system, so that what a duty allocated for a while
// (a download's buffers, a sweep's threads, a TLS handshake's trust store) does not stay in the
// resident set of an agent that then sleeps for minutes. Takes the allocator's locks briefly;
// any thread; never fails (a system without such a call does nothing).
void release_free_memory();

// Has every thread allocate from one shared arena instead of an arena per busy thread: an
// agent's threads allocate little, and each further arena keeps pages of its own for good.
// Call before the process starts other threads; never fails.
void share_one_allocation_arena();

}  // namespace quorvin
