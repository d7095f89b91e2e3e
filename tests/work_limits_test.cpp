// dmcheck work against what the system withholds: a directory the worker may not write, a
// root worker on a user's file, a disk that fills (or a file size limit that is reached)
// while a line is removed, little memory at the largest exponent, and a stop while it sets
// up. Each ends with the queue whole, each record once, and the reason said.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "record_files.hpp"
#include "records/result_record.hpp"
#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string binary = DMCHECK_BINARY;

bool running_as_root() {
  return ::geteuid() == 0;
}

// The records' exponents and ranges, each with how often it is there.
std::map<std::string, int> ranges_in(const fs::path& file) {
  std::map<std::string, int> ranges;
  for (const result_record& r : records_in(file)) {
    ++ranges[std::to_string(r.n) + " " + range_text(r.k_begin, r.k_end)];
  }
  return ranges;
}

// The program as a user other than root may run it: a copy in the scratch directory, which
// it may enter (the build tree may lie below one it cannot).
std::string program_for_nobody(const scratch_dir& dir) {
  const fs::path copy = dir / ".dmcheck";
  fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms(0755));
  fs::permissions(dir.path(), fs::perms(0777));
  return copy.string();
}

const std::string short_line = "search 13 1 2000 --sieve-limit 13\n";

// A worker that may not write in its file's directory cannot remove a line it has done: it
// says so before it runs any assignment, whether it can take the lock there or not.
TEST(WorkLimits, ADirectoryItCannotWriteStopsItBeforeAnyWork) {
  const std::string why =
      ": Permission denied (a worker replaces its work file to remove each line it has done, and "
      "needs to write in its directory 'ro')\n";
  struct case_of_lock {
    const char* name;
    bool lock_file_there;  // left by a worker of another user that was killed
    std::string err;
  };
  for (const case_of_lock& c : {
           case_of_lock{"no lock file", false,
                        "dmcheck: cannot lock work file 'ro/w.txt' with 'ro/w.txt.lock'" + why},
           case_of_lock{
               "a lock file it can read", true,
               "dmcheck: cannot write work file 'ro/w.txt' (through 'ro/w.txt.tmp')" + why},
       }) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    fs::create_directory(dir / "ro");
    write_file(dir / "ro/w.txt", "# queue\n" + short_line);
    if (c.lock_file_there) write_file(dir / "ro/w.txt.lock", "");
    child_io io;
    std::string program = binary;
    if (running_as_root()) {
      // Root may write anywhere: the worker runs as nobody, in a directory of root's.
      io.as_nobody = true;
      program = program_for_nobody(dir);
      fs::permissions(dir / "ro", fs::perms(0755));
    } else {
      fs::permissions(dir / "ro", fs::perms(0555));
    }
    process p(dir.path(), {program, "work", "ro/w.txt", "-q", "-t", "1"}, io);
    const outcome ended = p.wait(60s);
    fs::permissions(dir / "ro", fs::perms(0755));
    if (ended.exited && ended.code == cannot_change_user) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(ended.status(), 1);
    EXPECT_EQ(read_file(dir / "err.txt"), c.err);
    EXPECT_EQ(read_file(dir / "out.txt"), "");
    EXPECT_EQ(read_file(dir / "ro/w.txt"), "# queue\n" + short_line);
    EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "ro/w.txt.tmp"));
  }
}

// A lock file made by mistake as a link to a file: to the work file itself it is refused (it
// would lock nothing that lasts), and no file it links to is emptied by taking the lock.
TEST(WorkLimits, ALockFileThatIsAnotherFileIsRefusedOrLeftWhole) {
  scratch_dir dir;
  write_file(dir / "w.txt", short_line);
  fs::create_symlink("w.txt", dir / "w.txt.lock");
  const auto refused = run_in(dir.path(), binary, {"work", "w.txt", "-q", "-t", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "dmcheck: the lock file 'w.txt.lock' of work file 'w.txt' is the work file itself: a "
            "lock needs a file of its own\n");
  EXPECT_EQ(read_file(dir / "w.txt"), short_line);
  EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));

  fs::remove(dir / "w.txt.lock");
  write_file(dir / "notes.txt", "my notes\n");
  fs::create_symlink("notes.txt", dir / "w.txt.lock");
  const auto ran = run_in(dir.path(), binary, {"work", "w.txt", "-q", "-t", "1"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read_file(dir / "notes.txt"), "my notes\n");
  EXPECT_EQ(read_file(dir / "w.txt"), "");
}

// A root worker replaces a user's file with one of the same owner, group and mode, not with
// one of root's under root's umask.
TEST(WorkLimits, TheFileKeepsItsOwnerGroupAndMode) {
  if (!running_as_root()) GTEST_SKIP() << "only root can give a file to another user";
  const passwd* nobody_user = ::getpwnam("nobody");
  ASSERT_NE(nobody_user, nullptr);
  const uid_t nobody_uid = nobody_user->pw_uid;
  const gid_t nobody_gid = nobody_user->pw_gid;
  struct owner_case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  for (const owner_case& c : {owner_case{nobody_uid, nobody_gid, 0640},
                              owner_case{0, nobody_gid, 0664}, owner_case{0, 0, 0600}}) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " " +
                 std::to_string(c.mode));
    scratch_dir dir;
    const fs::path file = dir / "w.txt";
    write_file(file, "# queue\n" + short_line + "search 13 2000 4000 --sieve-limit 13\n");
    ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const auto result = run_in(dir.path(), binary, {"work", "w.txt", "-q", "-t", "1"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(file), "# queue\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.uid);
    EXPECT_EQ(info.st_gid, c.gid);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

// A tiny file system of its own (tmpfs), mounted for the object's life; none where the
// system will not mount one (not root, or no right to mount in this namespace).
class small_disk {
 public:
  small_disk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directory(at_);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~small_disk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  bool mounted() const { return mounted_; }

  // Writes filler until the disk is full.
  void fill() const {
    std::FILE* filler = std::fopen((at_ / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  void empty() const { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// About a second of the reference engine's work, then a short one.
const std::string slow_line = "search 31 1 3e7 --sieve-limit 65536\n";
const std::string slow_checkpoint = "dm_search_31_1_30000000.ckp";
const std::string next_line = "search 13 2064e4 2065e4\n";

// The line of the assignment done cannot be removed when the disk is full, or the new file
// would pass the file size limit (ulimit -f): the worker fails saying why, the file holds every
// line, each record is written once, and the next worker, with room again, only removes the
// line done and goes on.
TEST(WorkLimits, NoRoomForTheFileWhileALineIsRemovedLosesNoLine) {
  for (const bool full_disk : {false, true}) {
    SCOPED_TRACE(full_disk ? "a full disk" : "a file size limit");
    scratch_dir dir;
    small_disk disk(dir / "small", "256k");
    if (full_disk && !disk.mounted()) {
      std::printf("skipped the full disk: cannot mount a tmpfs here (%s)\n", std::strerror(errno));
      continue;
    }
    const std::string path = full_disk ? "small/w.txt" : "w.txt";
    const std::string queue = "# queue\n" + slow_line + next_line;
    write_file(dir / path, queue);
    // The file size limit is 64 KiB; the test adds 80 KiB of comments while the search runs.
    std::vector<std::string> argv{binary, "work", path, "-q", "-t", "1", "--engine", "reference"};
    if (!full_disk)
      argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh"});
    process p(dir.path(), argv, child_io{});
    ASSERT_TRUE(wait_while_running(p, [&] { return fs::exists(dir / slow_checkpoint); }))
        << read_file(dir / "err.txt");
    std::string added;
    if (full_disk) {
      disk.fill();
    } else {
      for (int i = 0; added.size() < 80 * 1024; ++i)
        added += "# filler " + std::to_string(i) + "\n";
      std::FILE* file = std::fopen((dir / path).c_str(), "ab");
      ASSERT_NE(file, nullptr);
      std::fwrite(added.data(), 1, added.size(), file);
      std::fclose(file);
    }
    const outcome ended = p.wait(120s);
    EXPECT_EQ(ended.status(), 1);
    EXPECT_EQ(read_file(dir / "err.txt"),
              "dmcheck: " + path + ":2: running 'search 31 1 3e7 --sieve-limit 65536'\n" +
                  "dmcheck: cannot write work file '" + path + "' (through '" + path +
                  ".tmp'): " + (full_disk ? "No space left on device" : "File too large") + "\n");
    EXPECT_EQ(read_file(dir / path), queue + added);
    const std::map<std::string, int> first{{"31 [1, 30000000)", 1}};
    EXPECT_EQ(ranges_in(dir / "dm_results.jsonl"), first);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    if (full_disk) {
      EXPECT_EQ(leftovers(dir / "small"), std::vector<std::string>{});
    }

    disk.empty();
    const auto again = run_in(dir.path(), binary, {"work", path, "-q", "-t", "1"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("'dm_results.jsonl' already holds the record of k in [1, 30000000) "
                             "at N = 31; the line is removed\n"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(read_file(dir / path), "# queue\n" + added);
    const std::map<std::string, int> both{{"31 [1, 30000000)", 1}, {"13 [20640000, 20650000)", 1}};
    EXPECT_EQ(ranges_in(dir / "dm_results.jsonl"), both);
  }
}

// At the largest exponent the bit levels of a line are checked without numbers of 2^32 bits:
// in 200 MB of address space, in no time, before every assignment.
TEST(WorkLimits, TheLargestExponentIsCheckedInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  scratch_dir dir;
  write_file(
      dir / "w.txt",
      "MMFactor=4294967295,4294967300,4294967310\nMMFactor=4294967295,4294967300,4294967300\n");
  process p(dir.path(),
            {"/bin/sh", "-c", "ulimit -v 200000 && exec \"$@\"", "sh", binary, "work", "w.txt",
             "-t", "1"},
            child_io{});
  const outcome ended = p.wait(60s);
  EXPECT_EQ(ended.status(), 4);
  EXPECT_EQ(read_file(dir / "err.txt"),
            "dmcheck: w.txt:2: empty bit range: B1 4294967300 is not below B2 4294967300\n");
  EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
}

// A stop that comes while the worker sets up (checks the engine, reads and checks its file)
// is said like any other, with the command that goes on.
TEST(WorkLimits, AStopWhileItSetsUpSaysSo) {
  scratch_dir dir;
  // Over a megabyte of lines to read and check before the first assignment.
  std::string queue;
  while (queue.size() < (std::size_t{3} << 20))
    queue += "MMFactor=4294967295,4294967300,4294967310\n";
  write_file(dir / "w.txt", queue);
  process p(dir.path(), by_name_argv({"work", "w.txt", "-t", "1", "-q"}), by_name_io(binary));
  ASSERT_TRUE(send_when_caught(p, SIGTERM));
  const outcome ended = p.wait(60s);
  const std::string err = read_file(dir / "err.txt");
  EXPECT_EQ(ended.status(), 128 + SIGTERM) << err;
  EXPECT_NE(err.find("interrupted by SIGTERM"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("; resume with: dmcheck work w.txt -t 1 -q\n")) << err;
  EXPECT_EQ(read_file(dir / "w.txt"), queue);
}

}  // namespace
}  // namespace dmcheck::testing
