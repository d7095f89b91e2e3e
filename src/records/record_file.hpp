// Durable appends of one-line records to a file that other runs may share: the factor log,
// and the result records of searches.
#pragma once

#include <atomic>
#include <string_view>

namespace dmcheck {

// Appends record (one whole line, ending in a line feed) to the file at path, creating it when
// missing, and flushes it to stable storage. The record goes out in one append-mode write
// while the file is locked against other runs, so concurrent runs never mix their records. A
// write that comes back short (a full disk, a file size limit) is undone by cutting the file
// back to its old length, and a file that does not end in a line feed (left so by a crash or
// an older program) gets one first: every record saved stands whole on a line of its own.
// Returns 0 on success, else the errno of the step that failed. With stop given, a non-zero
// *stop ends any wait (for another run's lock, for the reader of a full FIFO): ECANCELED is
// returned, and nothing written to a regular file.
int append_record(const char* path, std::string_view record,
                  const std::atomic<int>* stop = nullptr);

}  // namespace dmcheck
