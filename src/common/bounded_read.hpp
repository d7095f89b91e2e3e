// Reading a whole small file (a checkpoint, a work file) with a bound on its size, so that a
// file of another kind, a huge one or an endless device, cannot take all the memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace dmcheck {

// Appends what fd holds onto text until its end: from offset at (pread, the descriptor's
// position untouched) or, when at < 0, from where the descriptor stands (read, as for a FIFO
// or a device). Returns 0; the errno value of a read that failed (one a signal interrupted is
// made again; a descriptor without blocking that has nothing yet gives EAGAIN); or EFBIG as
// soon as text holds more than limit bytes, text then holding what was read, up to one read
// of 64 KiB past the limit, for a caller that looks at how it starts.
int read_bounded(int fd, std::string& text, std::size_t limit, off_t at = -1);

}  // namespace dmcheck
