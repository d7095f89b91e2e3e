#include "records/checkpoint_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/bounded_read.hpp"
#include "common/failure.hpp"
#include "common/file_replace.hpp"
#include "common/lock_file.hpp"
#include "common/same_file.hpp"
#include "records/result_record.hpp"

namespace dmcheck {
namespace {

// Far above any real checkpoint (a find costs 21 bytes), far below what a file picked by
// mistake could make the reader hold in memory.
constexpr std::size_t max_checkpoint_size = std::size_t{16} << 20;

int remove_if_there(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

const char* kind_of(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "a directory";
  if (S_ISCHR(status.st_mode)) return "a character device";
  if (S_ISBLK(status.st_mode)) return "a block device";
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  return "not a regular file";
}
}  // namespace

std::string default_checkpoint_name(std::uint32_t n, std::uint64_t k_begin, k_bound k_end) {
  std::string name = "dm_search_";
  name += std::to_string(n);
  name += '_';
  name += std::to_string(k_begin);
  name += '_';
  name += to_decimal(k_end);
  name += ".ckp";
  return name;
}

problem checkpoint_path_problem(const std::string& path, const std::vector<other_file>& others) {
  const std::string own = "a checkpoint needs a file of its own, which every save replaces";
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      return "checkpoint '" + path + "' is " + kind_of(status) + ", not a regular file: " + own;
    }
  } else if (errno == ELOOP) {
    return "checkpoint '" + path + "': " + system_reason(ELOOP);
  }
  // The lock file is truncated when the lock is taken.
  const std::string lock = lock_file_name(path);
  const std::string own_lock = ": a lock needs a file of its own, which taking the lock empties";
  if (same_file_named(lock, path)) {
    return "the lock file '" + lock + "' of checkpoint '" + path + "' is the checkpoint itself" +
           own_lock;
  }
  for (const other_file& other : others) {
    if (same_file_named(path, other.path)) {
      return "checkpoint '" + path + "' is " + other.what + " '" + other.path + "': " + own +
             " and a finished search deletes";
    }
    if (same_file_named(lock, other.path)) {
      return "the lock file '" + lock + "' of checkpoint '" + path + "' is " + other.what + " '" +
             other.path + "'" + own_lock;
    }
  }
  return std::nullopt;
}
std::optional<checkpoint> load_checkpoint(const std::string& path,
                                          const checkpoint_search& expected) {
  // Only a checkpoint that was read and failed its checks is to be removed: a file that
  // cannot be read says why and nothing more (it may be no checkpoint at all, or none there).
  const auto unreadable = [&path](const std::string& reason) {
    return failure(exit_failure, "cannot read checkpoint '" + path + "': " + reason);
  };
  // Without blocking: a FIFO in its place must not hold the run.
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw unreadable(system_reason(errno));
  }
  std::string text;
  int error = 0;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(status.st_mode)) {
    throw unreadable("not a regular file");
  }
  if (error == 0) error = read_bounded(fd.get(), text, max_checkpoint_size);
  if (error == EFBIG) {
    if (!starts_as_checkpoint(text)) throw not_a_checkpoint(path);
    throw failure(exit_failure, "'" + path + "' is too large to be a dmcheck checkpoint" +
                                    checkpoint_start_afresh);
  }
  if (error != 0) throw unreadable(system_reason(error));
  checkpoint c = parse_checkpoint(text, path);
  std::string other;
  if (c.search.n != expected.n) {
    other = "exponent " + std::to_string(c.search.n) + ", not " + std::to_string(expected.n);
  } else if (c.search.k_begin != expected.k_begin || c.search.k_end != expected.k_end) {
    other = "k in " + range_text(c.search.k_begin, c.search.k_end) + ", not " +
            range_text(expected.k_begin, expected.k_end);
  } else if (c.search.sieve_limit != expected.sieve_limit) {
    other = "sieve limit " + std::to_string(c.search.sieve_limit) + ", not " +
            std::to_string(expected.sieve_limit);
  }
  if (!other.empty()) {
    throw failure(exit_failure, "checkpoint '" + path + "' belongs to another search (" + other +
                                    "); remove it to start afresh, or run that search");
  }
  return c;
}

void save_checkpoint(const std::string& path, const checkpoint& c) {
  const std::string text = checkpoint_text(c);
  // Through a link: renamed over the link itself, the new checkpoint would replace the link
  // with a regular file beside the link's target.
  const std::string file = link_target(path);
  const std::string temporary = temporary_file_name(file);
  auto fail = [&path](int error, const std::string& note = {}) {
    return failure(exit_failure,
                   "cannot write checkpoint '" + path + "': " + system_reason(error) + note);
  };
  if (const int error = replace_file(temporary, file, text); error != 0) throw fail(error);
  // The new checkpoint stands; only its durability across a power cut is in doubt here.
  const std::string directory = directory_of(file);
  if (const int sync_error = sync_directory(directory); sync_error != 0) {
    throw fail(sync_error, " (flushing the directory '" + directory + "')");
  }
}

void remove_checkpoint(const std::string& path) {
  const std::string file = link_target(path);
  int error = remove_if_there(file);
  if (error == 0) error = remove_if_there(temporary_file_name(file));
  if (error == 0) error = sync_directory(directory_of(file));
  if (error != 0) {
    throw failure(exit_failure, "cannot remove checkpoint '" + path + "': " + system_reason(error));
  }
}

// The target's lock, so that every link to one checkpoint takes the same lock.
checkpoint_lock::checkpoint_lock(const std::string& path) : lock_path_(lock_file_name(path)) {
  lock_attempt attempt = take_lock_file(lock_path_);
  if (attempt.fd.get() >= 0) {
    fd_ = std::move(attempt.fd);
    return;
  }
  if (attempt.held) {
    throw failure(exit_failure, "checkpoint '" + path + "' is in use by another search (" +
                                    held_lock_text(attempt, lock_path_) + ")");
  }
  throw failure(exit_failure, "cannot lock checkpoint '" + path + "': " + attempt.reason);
}

checkpoint_lock::~checkpoint_lock() {
  give_up_lock_file(lock_path_, std::move(fd_));
}

}  // namespace dmcheck
