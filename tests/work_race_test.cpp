// dmcheck work while others change its file: lines appended as a worker removes the ones it
// has done, editors that save by renaming a copy over the file, and second workers started
// meanwhile. Each race runs over many removals, and the end state is checked whole: every
// line another process wrote is in the file exactly once, every assignment's record is in
// dm_results.jsonl exactly once, and no second worker ever ran beside the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A child process that makes change(i) for i = 1, 2, ... until the test asks it to stop (a
// byte on a pipe); it then reports how many changes it made, each one complete. Forked from
// the test, it uses only system calls. The pause between changes is their pace, so that the
// file does not outgrow the queue's limit; it waits for nothing.
class changer {
 public:
  changer(long pause_nanoseconds, const std::function<void(std::uint64_t)>& change) {
    if (::pipe(stop_) != 0 || ::pipe(count_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      std::uint64_t made = 0;
      pollfd stop{stop_[0], POLLIN, 0};
      while (::poll(&stop, 1, 0) == 0) {
        change(++made);
        const timespec pace{0, pause_nanoseconds};
        ::nanosleep(&pace, nullptr);
      }
      [[maybe_unused]] const ssize_t sent = ::write(count_[1], &made, sizeof made);
      ::_exit(0);
    }
  }
  ~changer() {
    if (pid_ > 0) stop();
    for (int fd : {stop_[0], stop_[1], count_[0], count_[1]}) ::close(fd);
  }
  changer(const changer&) = delete;
  changer& operator=(const changer&) = delete;

  // Stops the child and returns how many changes it made.
  std::uint64_t stop() {
    const char byte = 's';
    [[maybe_unused]] const ssize_t sent = ::write(stop_[1], &byte, 1);
    std::uint64_t made = 0;
    const bool got = ::read(count_[0], &made, sizeof made) == sizeof made;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return made;
  }

 private:
  int stop_[2] = {-1, -1};
  int count_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// What `echo LINE >> FILE` does: one open in append mode, one write, one close.
void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) ::_exit(3);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  ::close(fd);
}

// What an editor does that saves by renaming: the file read whole, a line added to the copy,
// the copy written beside it and renamed over it.
void save_by_renaming(const std::string& path, const std::string& line) {
  std::string text;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) ::_exit(5);
  char buffer[65536];
  for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(in);
  text += line;
  const std::string copy = path + ".swp";
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) ::_exit(6);
  if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(7);
  ::close(out);
  if (::rename(copy.c_str(), path.c_str()) != 0) ::_exit(8);
}

std::string numbered(const char* what, std::uint64_t i) {
  return std::string("# ") + what + " " + std::to_string(i) + "\n";
}

// What differs from every numbered line 1 to made exactly once and nothing else: the numbers
// missing, those there more than once, and any other line; "" when nothing differs.
std::string census(const std::string& text, const char* what, std::uint64_t made) {
  std::map<std::string, int> counts;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    ++counts[text.substr(at, end - at)];
    at = end;
  }
  std::string missing, repeated, other;
  for (std::uint64_t i = 1; i <= made; ++i) {
    const auto found = counts.find(numbered(what, i));
    if (found == counts.end()) {
      missing += " " + std::to_string(i);
      continue;
    }
    if (found->second > 1) repeated += " " + std::to_string(i);
    counts.erase(found);
  }
  for (const auto& [line, count] : counts) other += " '" + line + "'";
  std::string differs;
  if (!missing.empty()) differs += "missing:" + missing + "; ";
  if (!repeated.empty()) differs += "more than once:" + repeated + "; ";
  if (!other.empty()) differs += "other lines:" + other;
  return differs;
}

// A queue of short assignments (a few milliseconds each), k in [first + i, first + i + 1).
constexpr std::uint64_t queue_length = 150;
std::string short_queue(std::uint64_t first) {
  std::string text;
  for (std::uint64_t i = 0; i < queue_length; ++i) {
    text += "search 13 " + std::to_string(first + i) + " " + std::to_string(first + i + 1) +
            " --sieve-limit 13\n";
  }
  return text;
}

// Each assignment of short_queue(first) has exactly one record.
void expect_each_record_once(const fs::path& results, std::uint64_t first) {
  std::map<std::uint64_t, int> records;
  for (const result_record& record : records_in(results)) {
    EXPECT_EQ(record.n, 13u);
    EXPECT_EQ(record.k_end, k_bound{record.k_begin + 1});
    ++records[record.k_begin];
  }
  std::map<std::uint64_t, int> once;
  for (std::uint64_t i = 0; i < queue_length; ++i) once[first + i] = 1;
  EXPECT_EQ(records, once);
}

const std::vector<std::string> worker{"work", "w.txt", "-q", "-t", "1"};

bool has_started(const fs::path& dir) {
  return read_file(dir / "err.txt").find(": running '") != std::string::npos;
}

bool has_finished(const fs::path& dir) {
  return read_file(dir / "err.txt").find("dmcheck: no assignment left in 'w.txt'") !=
         std::string::npos;
}

// One round of a race: a scratch directory whose w.txt holds short_queue(first), first set
// apart for each round, and a worker started on it.
struct race_round {
  explicit race_round(std::uint64_t round)
      : first(1000 * round + 1), p(queued(), by_name_argv(worker), by_name_io(binary)) {}

  // Whether the worker came to its first assignment (false: it ended before).
  bool started() {
    return wait_while_running(p, [this] { return has_started(dir.path()); });
  }

  scratch_dir dir;
  const std::string path = (dir / "w.txt").string();
  const std::uint64_t first;
  process p;

 private:
  const fs::path& queued() {
    write_file(path, short_queue(first));
    return dir.path();
  }
};

TEST(WorkRaces, LinesAppendedWhileLinesAreRemovedAreAllKeptOnce) {
  for (std::uint64_t round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    race_round r(round);
    ASSERT_TRUE(r.started()) << read_file(r.dir / "err.txt");
    // Far faster than a person: an append every few tens of microseconds.
    changer appender(20000, [&](std::uint64_t i) { append_line(r.path, numbered("appended", i)); });
    const outcome ended = r.p.wait(120s);
    const std::uint64_t made = appender.stop();
    ASSERT_EQ(ended.status(), 0) << read_file(r.dir / "err.txt");
    EXPECT_GT(made, 0u);
    EXPECT_EQ(census(read_file(r.path), "appended", made), "");
    expect_each_record_once(r.dir / "dm_results.jsonl", r.first);
  }
}

// An editor saves the queue by renaming a copy over it, again and again, while the worker
// removes lines, and second workers try to take the same file all the while. An edit saved
// just before the worker renames its own copy in must survive it; an editor's copy made just
// before a removal brings the removed line back, which the next worker sees recorded and only
// removes. No second worker runs while the first does.
TEST(WorkRaces, EditsSavedByRenamingSurviveAndNoSecondWorkerRuns) {
  for (std::uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    race_round r(round);
    ASSERT_TRUE(r.started()) << read_file(r.dir / "err.txt");
    // Far faster than a person, and about as often as the worker removes a line.
    changer editor(2000000,
                   [&](std::uint64_t i) { save_by_renaming(r.path, numbered("edit", i)); });
    int refused = 0;
    while (r.p.running()) {
      const auto second = run_in(r.dir.path(), binary, worker);
      // The first worker gives up its lock only after it has said that it is done; a second
      // one that ran after that (the first may take a while to end) is not beside it.
      if (has_finished(r.dir.path())) break;
      ++refused;
      EXPECT_EQ(second.status, 1) << second.err;
      EXPECT_TRUE(second.err.starts_with(
          "dmcheck: work file 'w.txt' is in use by another worker (process "))
          << second.err;
      EXPECT_EQ(second.out, "");
    }
    const std::uint64_t made = editor.stop();
    ASSERT_EQ(r.p.wait(10s).status(), 0) << read_file(r.dir / "err.txt");
    EXPECT_GT(made, 0u);
    EXPECT_GT(refused, 0);
    // Lines an editor's late copy brought back are only removed: nothing runs again.
    const auto again = run_in(r.dir.path(), binary, worker);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find(": running '"), std::string::npos) << again.err;
    EXPECT_EQ(census(read_file(r.path), "edit", made), "");
    expect_each_record_once(r.dir / "dm_results.jsonl", r.first);
  }
}

// A queue whose second assignment runs for weeks: the first worker holds the file while it
// runs; its readiness is that assignment's checkpoint, saved before any of its work.
const std::string endless_line = "search 61 1e15 2e15 --sieve-limit 65536\n";
const std::string endless_checkpoint = "dm_search_61_1000000000000000_2000000000000000.ckp";

// The editor's save of `cp w.txt .w.swp && mv .w.swp w.txt` gives the file a new inode; the
// lock stays with the file's name, so a second worker is still refused, and the first one
// goes on and stops as any stop ends.
TEST(WorkRaces, ALockThatARenamedCopyDoesNotEscape) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    scratch_dir dir;
    const std::string path = (dir / "w.txt").string();
    write_file(path, "search 13 1 2 --sieve-limit 13\n" + endless_line);
    process first(dir.path(), by_name_argv(worker), by_name_io(binary));
    ASSERT_TRUE(wait_while_running(first, [&] { return fs::exists(dir / endless_checkpoint); }))
        << read_file(dir / "err.txt");
    fs::copy_file(path, dir / ".w.swp");
    fs::rename(dir / ".w.swp", path);
    const auto second = run_in(dir.path(), binary, worker);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_TRUE(
        second.err.starts_with("dmcheck: work file 'w.txt' is in use by another worker (process "))
        << second.err;
    EXPECT_NE(second.err.find(" holds its lock 'w.txt.lock')\n"), std::string::npos) << second.err;
    ASSERT_TRUE(send_when_caught(first, SIGTERM));
    const outcome stopped = first.wait(60s);
    EXPECT_EQ(stopped.status(), 128 + SIGTERM) << read_file(dir / "err.txt");
    EXPECT_EQ(read_file(path), endless_line);
    EXPECT_FALSE(fs::exists(dir / "w.txt.lock"));
  }
}

// Whether a lock (flock) on the file at path can be taken now, as a worker of an earlier
// version or a script (`flock -n worktodo.txt ...`) would take it.
bool file_lock_free(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The file itself is locked while a worker runs, the file renamed in by each replacement
// too, as workers locked it before there was a lock file: one that holds it keeps a worker
// off, and a worker keeps it.
TEST(WorkRaces, TheFileItselfIsLockedAsWorkersLockedItBefore) {
  scratch_dir dir;
  const std::string path = (dir / "w.txt").string();
  write_file(path, "search 13 1 2 --sieve-limit 13\n" + endless_line);
  {
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto refused = run_in(dir.path(), binary, worker);
    ::close(held);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "dmcheck: work file 'w.txt' is in use by another worker (it is locked)\n");
    EXPECT_FALSE(fs::exists(dir / "w.txt.lock"));
  }
  EXPECT_TRUE(file_lock_free(path));
  process p(dir.path(), by_name_argv(worker), by_name_io(binary));
  // After the replacement before the first assignment and the removal of its line.
  ASSERT_TRUE(wait_while_running(p, [&] { return fs::exists(dir / endless_checkpoint); }))
      << read_file(dir / "err.txt");
  EXPECT_EQ(read_file(path), endless_line);
  EXPECT_FALSE(file_lock_free(path));
  ASSERT_TRUE(send_when_caught(p, SIGTERM));
  EXPECT_EQ(p.wait(60s).status(), 128 + SIGTERM);
  EXPECT_TRUE(file_lock_free(path));
}

// Whether this system grants a read lease (F_SETLEASE) on a file of this test's own: the
// worker's way of telling that another process still has its old file open for writing.
bool leases_work(const fs::path& dir) {
  write_file(dir / "lease-probe", "");
  const int fd = ::open((dir / "lease-probe").c_str(), O_RDONLY | O_CLOEXEC);
  const bool granted = fd >= 0 && ::fcntl(fd, F_SETSIG, SIGURG) == 0 &&
                       ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 &&
                       ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
  if (fd >= 0) ::close(fd);
  fs::remove(dir / "lease-probe");
  return granted;
}

// A writer that opened the file before the worker replaced it and writes through that
// descriptor afterwards (a script that keeps it open): the worker waits until it closes the
// file and carries its line over. Should the wait run out (2 s, where the test takes
// milliseconds), the worker must say that what the writer writes goes elsewhere.
TEST(WorkRaces, AWriterThatKeepsTheFileOpenHasItsLinesCarriedOver) {
  scratch_dir dir;
  if (!leases_work(dir.path())) GTEST_SKIP() << "no file leases here";
  const std::string path = (dir / "w.txt").string();
  write_file(path, "search 13 1 2 --sieve-limit 13\n" + endless_line);
  const int held = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat opened {};
  ASSERT_EQ(::fstat(held, &opened), 0);
  process p(dir.path(), by_name_argv(worker), by_name_io(binary));
  // Ready: the file at the path is a new one (the worker replaces it before its first
  // assignment), and the worker waits for this descriptor to close.
  ASSERT_TRUE(wait_while_running(p, [&] {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_ino != opened.st_ino;
  })) << read_file(dir / "err.txt");
  const std::string line = "# written through a descriptor kept open\n";
  ASSERT_EQ(::write(held, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(held);
  ASSERT_TRUE(wait_while_running(p, [&] { return fs::exists(dir / endless_checkpoint); }))
      << read_file(dir / "err.txt");
  ASSERT_TRUE(send_when_caught(p, SIGTERM));
  EXPECT_EQ(p.wait(60s).status(), 128 + SIGTERM);
  const std::string err = read_file(dir / "err.txt");
  if (err.find("is held open for writing by another process") == std::string::npos) {
    EXPECT_EQ(read_file(path), endless_line + line) << err;
  }
}

}  // namespace
}  // namespace dmcheck::testing
