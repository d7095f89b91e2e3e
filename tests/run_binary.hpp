// Runs the built dmcheck binary in a scratch directory and captures what it did.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace dmcheck::testing {

struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  bool signalled = false;  // killed by that signal, not exited with that status by itself
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A fresh directory under the system's temporary directory, removed with the object.
class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dmcheck-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct run_options {
  // Standard output goes here instead of a capture file ("" closes it).
  std::optional<std::string> stdout_path;
  std::optional<std::string> stdin_path;
};

// Runs binary with args in dir; standard output and error are captured through files.
inline run_result run_in(const std::filesystem::path& dir, const std::string& binary,
                         const std::vector<std::string>& args, const run_options& options = {}) {
  const auto out_path = dir / ".stdout";
  const auto err_path = dir / ".stderr";
  child_io io;
  io.in = options.stdin_path.value_or("/dev/null");
  io.out = options.stdout_path.value_or(out_path.string());
  if (io.out.empty()) {
    io.out = "/dev/null";  // opened, then closed
    io.close_out = true;
  }
  io.err = err_path.string();
  // A run that hangs ends by SIGALRM, failing its test, instead of stopping the suite.
  io.alarm_seconds = 240;
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  outcome ended;
  {
    process child(dir, argv, io);
    ended = child.wait(std::chrono::seconds(io.alarm_seconds + 10));
  }
  run_result result;
  result.status = ended.status();
  result.signalled = !ended.exited;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

// The working directory moved to a fresh scratch directory for the object's life: for code
// that reads or writes files by their bare names (the logs, the coverage report's names).
class in_scratch_dir {
 public:
  in_scratch_dir() : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~in_scratch_dir() { std::filesystem::current_path(old_); }
  in_scratch_dir(const in_scratch_dir&) = delete;
  in_scratch_dir& operator=(const in_scratch_dir&) = delete;

 private:
  scratch_dir dir_;
  std::filesystem::path old_;
};

// How the tests that stop and resume runs start the binary: by name, as from PATH, so that
// the resume commands it prints say dmcheck; output appended to out.txt and errors to
// err.txt, a run that hangs ended by SIGALRM.
inline child_io by_name_io(const std::string& binary) {
  child_io io;
  io.append_out = true;
  io.alarm_seconds = 120;
  io.program = binary;
  return io;
}

// The argument vector of such a run: the name dmcheck, then args.
inline std::vector<std::string> by_name_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"dmcheck"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace dmcheck::testing
