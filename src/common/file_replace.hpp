// Replacing a file's whole text so that a reader sees the old text or the new, never a part,
// and so that a power cut leaves one of the two.
#pragma once

#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace dmcheck {

// The directory part of path: "." when it has none, "/" for a file at the root.
std::string directory_of(const std::string& path);

// The file that path stands for: path itself, or, when it is a symbolic link (or a chain of
// them), the file at the end of the links, existing or not. A replacement renamed over it
// keeps the links.
std::string link_target(const std::string& path);

// The temporary file beside file that its replacements are written to before the rename:
// "FILE.tmp", which a killed run may leave.
std::string temporary_file_name(const std::string& file);

// Makes the directory's entries (a rename, an unlink) durable: 0 or the errno value. File
// systems that cannot flush a directory (EINVAL) keep them without being asked.
int sync_directory(const std::string& directory);

// Writes text to a fresh regular file `temporary`, flushes it and renames it over target:
// 0 or the errno value of the step that failed, the temporary file then removed. A temporary
// file that a killed run left is replaced (O_EXCL then guarantees a file of our own, whatever
// stood there: a FIFO, a link). The directory is not flushed: callers that need the rename to
// survive a power cut call sync_directory.
int replace_file(const std::string& temporary, const std::string& target, std::string_view text);

// The first step of replace_file, for a caller that renames the file in its own way: text
// written to a fresh regular file `temporary` and flushed. Returns its descriptor, open for
// reading and writing; or none, with error set to the errno value of the step that failed
// (the temporary file then removed).
unique_fd write_fresh_file(const std::string& temporary, std::string_view text, int& error);

}  // namespace dmcheck
