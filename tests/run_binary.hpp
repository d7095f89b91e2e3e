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

namespace dmcheck::testing {

struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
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
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A run that hangs ends by SIGALRM, failing its test, instead of stopping the suite.
    ::alarm(240);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int in = ::open(options.stdin_path.value_or("/dev/null").c_str(), O_RDONLY);
    ::dup2(in, 0);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    if (options.stdout_path && options.stdout_path->empty()) {
      ::close(1);
    } else {
      const std::string out = options.stdout_path.value_or(out_path.string());
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  run_result result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

}  // namespace dmcheck::testing
