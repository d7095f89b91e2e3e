// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>

namespace dmcheck {

// Writes the size bytes at data to fd, going on after short writes and retrying writes a
// signal interrupted. Returns 0, or the errno value of the write that failed; the caller
// names the file in its message. A write that takes none of a non-empty rest fails with
// ENOSPC instead of being tried again for ever: nothing says a retry would take more.
int write_all(int fd, const void* data, std::size_t size);

}  // namespace dmcheck
