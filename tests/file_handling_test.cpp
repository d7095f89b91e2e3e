// The file handling that every layer shares, against the system's own calls: the owning
// descriptor (is it closed, once?), the bounded read of a whole small file, the locks and the
// test of one file at two names.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/bounded_read.hpp"
#include "common/lock_file.hpp"
#include "common/same_file.hpp"
#include "common/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using dmcheck::unique_fd;

class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "dmcheck-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Text of a given size that no shift of itself matches, so that a read from a wrong offset
// or a lost piece shows.
std::string numbered_text(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
  text.resize(size);
  return text;
}

// A pipe's two ends, owned.
struct pipe_ends {
  unique_fd read;
  unique_fd write;
};

pipe_ends make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

// Whether every write end of the pipe is closed: a read then sees the end of the file.
bool writers_gone(int read_end) {
  const int flags = ::fcntl(read_end, F_GETFL);
  ::fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
  char byte = 0;
  const ssize_t got = ::read(read_end, &byte, 1);
  ::fcntl(read_end, F_SETFL, flags);
  return got == 0;
}

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoes) {
  pipe_ends ends = make_pipe();
  const int write_end = ends.write.get();
  { const unique_fd owner(ends.write.release()); }
  EXPECT_FALSE(is_open(write_end));
  EXPECT_TRUE(writers_gone(ends.read.get()));
  EXPECT_EQ(ends.write.get(), -1);
}

TEST(UniqueFd, MovesLeaveOneOwnerThatClosesOnce) {
  pipe_ends ends = make_pipe();
  const int write_end = ends.write.get();
  unique_fd moved(std::move(ends.write));
  EXPECT_EQ(ends.write.get(), -1);
  EXPECT_EQ(moved.get(), write_end);
  unique_fd assigned;
  assigned = std::move(moved);
  EXPECT_EQ(moved.get(), -1);
  ASSERT_EQ(assigned.get(), write_end);
  EXPECT_TRUE(is_open(write_end));
  EXPECT_FALSE(writers_gone(ends.read.get()));
  EXPECT_EQ(assigned.close(), 0);
  EXPECT_TRUE(writers_gone(ends.read.get()));
  // The number is free again: a file opened now may get it, and none of the emptied owners
  // above may close that one when it goes.
  const int reopened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  { unique_fd gone(std::move(assigned)); }
  moved = unique_fd();
  EXPECT_TRUE(is_open(reopened));
  ::close(reopened);
}

TEST(UniqueFd, AssigningOverOneClosesTheOldFirstAndKeepsTheNew) {
  pipe_ends first = make_pipe();
  pipe_ends second = make_pipe();
  unique_fd owner(first.write.release());
  owner = std::move(second.write);
  EXPECT_TRUE(writers_gone(first.read.get()));
  EXPECT_FALSE(writers_gone(second.read.get()));
  owner.reset();
  EXPECT_TRUE(writers_gone(second.read.get()));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
  pipe_ends ends = make_pipe();
  int write_end = -1;
  {
    unique_fd owner(ends.write.release());
    write_end = owner.release();
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_TRUE(is_open(write_end));
  EXPECT_FALSE(writers_gone(ends.read.get()));
  ::close(write_end);
}

TEST(UniqueFd, CloseSaysWhyItFailed) {
  // A descriptor closed behind the owner's back: the close the owner makes fails, and says
  // so; after it the owner holds none, and a second close has nothing to do.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unique_fd owner(fd);
  ::close(fd);
  EXPECT_EQ(owner.close(), EBADF);
  EXPECT_EQ(owner.get(), -1);
  EXPECT_EQ(owner.close(), 0);
}

struct bounded_case {
  std::size_t size;   // of the file
  std::size_t limit;  // given to the read
  off_t at;           // where it starts: -1 where the descriptor stands
};

class BoundedRead : public ::testing::TestWithParam<bounded_case> {};

TEST_P(BoundedRead, ReadsToTheEndOrStopsPastTheBound) {
  const bounded_case c = GetParam();
  const scratch_dir dir;
  const std::string content = numbered_text(c.size);
  write_file(dir / "file", content);
  const unique_fd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const std::size_t from = c.at < 0 ? 0 : static_cast<std::size_t>(c.at);
  const std::string rest = from < content.size() ? content.substr(from) : "";
  // Appended onto what the text held, which counts towards the bound.
  std::string text = "before|";
  const int error = dmcheck::read_bounded(fd.get(), text, c.limit + 7, c.at);
  if (rest.size() > c.limit) {
    EXPECT_EQ(error, EFBIG);
    ASSERT_GT(text.size(), c.limit + 7);
    EXPECT_LE(text.size(), c.limit + 7 + 65536);
    EXPECT_EQ(text, "before|" + rest.substr(0, text.size() - 7));
  } else {
    EXPECT_EQ(error, 0);
    EXPECT_EQ(text, "before|" + rest);
  }
  // A read at an offset leaves the descriptor where it stood.
  if (c.at >= 0) {
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BoundedRead,
    ::testing::Values(bounded_case{0, 0, -1}, bounded_case{1, 0, -1}, bounded_case{1, 1, -1},
                      bounded_case{65536, 65536, -1}, bounded_case{65537, 65536, -1},
                      bounded_case{200001, 200001, -1}, bounded_case{200001, 200000, -1},
                      bounded_case{200001, 70000, -1}, bounded_case{200001, 200000, 1},
                      bounded_case{200001, 100000, 100000}, bounded_case{200001, 100000, 99999},
                      bounded_case{10, 100, 10}, bounded_case{10, 100, 50}),
    [](const ::testing::TestParamInfo<bounded_case>& info) {
      const bounded_case& c = info.param;
      return "size" + std::to_string(c.size) + "_limit" + std::to_string(c.limit) +
             (c.at < 0 ? std::string("_read") : "_at" + std::to_string(c.at));
    });

TEST(BoundedRead, StopsAnEndlessDeviceAtTheBound) {
  const unique_fd fd(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  std::string text;
  EXPECT_EQ(dmcheck::read_bounded(fd.get(), text, 100000), EFBIG);
  EXPECT_GT(text.size(), 100000u);
  EXPECT_EQ(text, std::string(text.size(), '\0'));
}

TEST(BoundedRead, ReadsAFifoToItsWritersEnd) {
  const scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened without blocking, as the callers open theirs, before any writer is there.
  const unique_fd reader(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  unique_fd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0);
  std::string text;
  // A writer that is there and has written nothing yet.
  EXPECT_EQ(dmcheck::read_bounded(reader.get(), text, 100), EAGAIN);
  EXPECT_EQ(text, "");
  const std::string content = numbered_text(3000);  // within a pipe's buffer
  ASSERT_EQ(::write(writer.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ASSERT_EQ(writer.close(), 0);
  EXPECT_EQ(dmcheck::read_bounded(reader.get(), text, 3000), 0);
  EXPECT_EQ(text, content);
  // A FIFO has no offsets to read at.
  EXPECT_EQ(dmcheck::read_bounded(reader.get(), text, 3000, 0), ESPIPE);
}

TEST(BoundedRead, GivesTheSystemsReasonForWhatCannotBeRead) {
  const scratch_dir dir;
  write_file(dir / "file", "text");
  struct unreadable {
    std::string path;
    int flags;
    int error;
  };
  for (const unreadable& u : {unreadable{dir / "", O_RDONLY | O_DIRECTORY, EISDIR},
                              unreadable{dir / "file", O_WRONLY, EBADF}}) {
    const unique_fd fd(::open(u.path.c_str(), u.flags | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0) << u.path;
    for (const off_t at : {off_t{-1}, off_t{0}}) {
      std::string text;
      EXPECT_EQ(dmcheck::read_bounded(fd.get(), text, 100, at), u.error) << u.path << " " << at;
      EXPECT_EQ(text, "");
    }
  }
}

// Whether another open of path could take its lock now, as another process would try it.
bool lock_free(const std::string& path) {
  const unique_fd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return other.get() >= 0 && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(LockAtPath, HoldsTheLockAndRefusesASecond) {
  const scratch_dir dir;
  const std::string path = dir / "work.txt";
  write_file(path, "line\n");
  dmcheck::path_lock first = dmcheck::lock_at_path(path, {});
  ASSERT_TRUE(first.taken()) << first.error;
  EXPECT_FALSE(lock_free(path));
  // flock(2) locks belong to an open file: a second open is another holder, even here.
  const dmcheck::path_lock second = dmcheck::lock_at_path(path, {});
  EXPECT_FALSE(second.taken());
  EXPECT_EQ(second.error, EWOULDBLOCK);
  EXPECT_FALSE(second.open_failed);
  EXPECT_GE(second.fd.get(), 0);  // the file's, for a look at it
  EXPECT_EQ(dmcheck::lock_now(second.fd.get()), EWOULDBLOCK);
  first.fd.reset();
  EXPECT_TRUE(lock_free(path));
  EXPECT_EQ(dmcheck::lock_now(second.fd.get()), 0);
  EXPECT_EQ(dmcheck::lock_waiting(second.fd.get()), 0);  // already its own
  EXPECT_FALSE(lock_free(path));
}

TEST(LockAtPath, OpensAsTold) {
  const scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct opening_case {
    std::string path;
    dmcheck::lock_opening how;
    bool taken;
    bool open_failed;
    int error;
    bool not_regular;
  };
  const opening_case cases[] = {
      {dir / "missing", {}, false, true, ENOENT, false},
      {dir / "made", {.create = true}, true, false, 0, false},
      {dir / "", {.create = true, .writable = true}, false, true, EISDIR, false},
      {dir / "fifo", {}, true, false, 0, false},
      {dir / "fifo", {.regular_only = true}, false, false, 0, true},
      {dir / "", {.regular_only = true}, false, false, 0, true},
  };
  for (const opening_case& c : cases) {
    const dmcheck::path_lock lock = dmcheck::lock_at_path(c.path, c.how);
    EXPECT_EQ(lock.taken(), c.taken) << c.path;
    EXPECT_EQ(lock.open_failed, c.open_failed) << c.path;
    EXPECT_EQ(lock.error, c.error) << c.path;
    EXPECT_EQ(lock.not_regular, c.not_regular) << c.path;
    EXPECT_EQ(lock.fd.get() >= 0, c.taken) << c.path;
  }
  struct stat made {};
  ASSERT_EQ(::stat((dir / "made").c_str(), &made), 0);
  EXPECT_TRUE(S_ISREG(made.st_mode));
}

TEST(LockAtPath, OpensForWritingOnlyWhenAskedAndAllowed) {
  const scratch_dir dir;
  const std::string path = dir / "lock";
  write_file(path, "");
  for (const bool writable : {false, true}) {
    const dmcheck::path_lock lock = dmcheck::lock_at_path(path, {.writable = writable});
    ASSERT_TRUE(lock.taken());
    EXPECT_EQ(::fcntl(lock.fd.get(), F_GETFL) & O_ACCMODE, writable ? O_RDWR : O_RDONLY);
  }
  // A file this user may only read: the lock is taken through a descriptor for reading. Root
  // may write anything, so the child that tries is user nobody when the suite runs as root.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  fs::permissions(fs::path(path).parent_path(), fs::perms(0755));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr uid_t nobody = 65534;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
      ::_exit(77);
    }
    const dmcheck::path_lock lock = dmcheck::lock_at_path(path, {.writable = true});
    ::_exit(!lock.taken() ? 1 : (::fcntl(lock.fd.get(), F_GETFL) & O_ACCMODE) != O_RDONLY ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as user nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not taken, 2: not for reading only";
}

TEST(LockFile, TakenNamesItsHolderAndGoesWhenGivenUp) {
  const scratch_dir dir;
  write_file(dir / "search.ckp", "");
  ASSERT_EQ(::symlink("search.ckp", (dir / "link.ckp").c_str()), 0);
  const std::string lock_path = dir / "search.ckp.lock";
  // Every name of the file takes the one lock beside its target.
  EXPECT_EQ(dmcheck::lock_file_name(dir / "link.ckp"), lock_path);
  EXPECT_EQ(dmcheck::lock_file_name(dir / "search.ckp"), lock_path);
  dmcheck::lock_attempt first = dmcheck::take_lock_file(lock_path);
  ASSERT_GE(first.fd.get(), 0) << first.reason;
  EXPECT_FALSE(lock_free(lock_path));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::ifstream in(lock_path);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, std::to_string(::getpid()) + " " + host + "\n");

  const dmcheck::lock_attempt second = dmcheck::take_lock_file(lock_path);
  EXPECT_EQ(second.fd.get(), -1);
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.error, EWOULDBLOCK);
  EXPECT_EQ(second.holder, "process " + std::to_string(::getpid()) + " on " + host);

  dmcheck::give_up_lock_file(lock_path, std::move(first.fd));
  EXPECT_FALSE(fs::exists(lock_path));
  dmcheck::lock_attempt again = dmcheck::take_lock_file(lock_path);
  EXPECT_GE(again.fd.get(), 0) << again.reason;
}

TEST(LockFile, RefusesALockFileThatIsNoRegularFile) {
  const scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  const dmcheck::lock_attempt attempt = dmcheck::take_lock_file(dir / "fifo.lock");
  EXPECT_EQ(attempt.fd.get(), -1);
  EXPECT_FALSE(attempt.held);
  EXPECT_EQ(attempt.error, 0);
  const std::string fifo = dir / "fifo.lock";
  EXPECT_EQ(attempt.reason, std::string("'").append(fifo).append("' is not a regular file"));
}

TEST(LockFile, GivingUpLeavesAFileThatReplacedTheLockFile) {
  // Another process's lock file, renamed to the path after ours was taken: not ours to remove.
  const scratch_dir dir;
  const std::string lock_path = dir / "x.lock";
  dmcheck::lock_attempt ours = dmcheck::take_lock_file(lock_path);
  ASSERT_GE(ours.fd.get(), 0) << ours.reason;
  write_file(dir / "other", "");
  ASSERT_EQ(::rename((dir / "other").c_str(), lock_path.c_str()), 0);
  const int fd = ours.fd.get();
  dmcheck::give_up_lock_file(lock_path, std::move(ours.fd));
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_FALSE(is_open(fd));
}

TEST(SameFile, StillAtPathUntilRenamedOverOrRemoved) {
  const scratch_dir dir;
  const std::string path = dir / "file";
  write_file(path, "old");
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::link(path.c_str(), (dir / "hard").c_str()), 0);
  EXPECT_TRUE(dmcheck::still_at_path(fd.get(), path));
  EXPECT_TRUE(dmcheck::still_at_path(fd.get(), dir / "link"));
  EXPECT_TRUE(dmcheck::still_at_path(fd.get(), dir / "hard"));
  write_file(dir / "new", "new");
  ASSERT_EQ(::rename((dir / "new").c_str(), path.c_str()), 0);
  EXPECT_FALSE(dmcheck::still_at_path(fd.get(), path));
  EXPECT_FALSE(dmcheck::still_at_path(fd.get(), dir / "link"));
  EXPECT_TRUE(dmcheck::still_at_path(fd.get(), dir / "hard"));
  ASSERT_EQ(::unlink((dir / "hard").c_str()), 0);
  EXPECT_FALSE(dmcheck::still_at_path(fd.get(), dir / "hard"));
  EXPECT_FALSE(dmcheck::still_at_path(-1, path));
}

TEST(SameFile, NamesOfOneFileExistingOrToBeMade) {
  // Files that exist are one when they are one inode; a name with nothing there is the other
  // when both come to the same directory and name after links and "." and "..".
  const scratch_dir dir;
  write_file(dir / "a", "");
  write_file(dir / "b", "");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::symlink("a", (dir / "to_a").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "to_sub").c_str()), 0);
  ASSERT_EQ(::symlink("sub/new", (dir / "to_new").c_str()), 0);
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "hard_a").c_str()), 0);
  struct pair_case {
    std::string a;
    std::string b;
    bool same;
  };
  const pair_case cases[] = {
      {dir / "a", dir / "a", true},
      {dir / "a", dir / "to_a", true},
      {dir / "a", dir / "hard_a", true},
      {dir / "a", dir / "sub/../a", true},
      {dir / "a", dir / "b", false},
      {dir / "sub/new", dir / "to_sub/new", true},
      {dir / "sub/new", dir / "sub/./new", true},
      {dir / "sub/new", dir / "to_new", true},
      {dir / "sub/new", dir / "new", false},
      {dir / "sub/new", dir / "sub/other", false},
      {dir / "a", dir / "sub/a", false},
  };
  for (const pair_case& c : cases) {
    EXPECT_EQ(dmcheck::same_file_named(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    EXPECT_EQ(dmcheck::same_file_named(c.b, c.a), c.same) << c.b << " ~ " << c.a;
  }
}

}  // namespace
