// What the robustness tests share: dmcheck run in a scratch directory, lists written in
// bulk, and what the program prints and logs, written out from the output's definition and
// parsed back into its parts.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "run_binary.hpp"
#include "text_shape.hpp"

namespace dmcheck::testing {

namespace fs = std::filesystem;

inline const std::string binary = DMCHECK_BINARY;

// Peak resident memory allowed for any run over bad input, whatever the list's size (measured
// here: 4 to 7 MiB on one thread, up to 13 MiB on eight). A run that held a whole line or list
// in memory would need more for the 96 MiB line of NUL bytes.
inline constexpr long memory_limit_kib = 64 * 1024;

// A sanitizer's shadow memory and quarantine of freed blocks (256 MiB by default) say
// nothing about the program's own use: the bound is checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memory_is_measurable = false;
#else
inline constexpr bool memory_is_measurable = true;
#endif

inline bool running_as_root() {
  return ::geteuid() == 0;
}

// ---------------------------------------------------------------------------------------
// Running the binary

inline std::vector<std::string> dmcheck_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline outcome run_dmcheck(const scratch_dir& dir, const std::vector<std::string>& args,
                           const child_io& io = {},
                           clock_type::duration limit = std::chrono::seconds(60)) {
  std::vector<std::string> argv = dmcheck_argv(args);
  if (io.as_nobody) {
    // The build tree may lie below a directory that nobody cannot enter (a clone in a
    // private temporary directory): run a copy from the scratch directory instead.
    const fs::path copy = dir / ".dmcheck";
    fs::copy_file(argv[0], copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    argv[0] = copy.string();
  }
  process p(dir.path(), argv, io);
  return p.wait(limit);
}

inline std::uint64_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// Writes a list through a small buffer: the largest here are 96 MiB.
class file_writer {
 public:
  explicit file_writer(const fs::path& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) std::abort();
  }
  ~file_writer() { std::fclose(file_); }
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;

  void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), file_); }
  void fill(char c, std::size_t count) {
    const std::string block(1 << 16, c);
    for (; count > block.size(); count -= block.size()) put(block);
    put(std::string_view(block).substr(0, count));
  }

 private:
  std::FILE* file_;
};

// ---------------------------------------------------------------------------------------
// What the program prints

inline std::string term(std::uint64_t k, std::uint32_t n) {
  return "2*" + std::to_string(k) + "*(2^" + std::to_string(n) + "-1)+1";
}

inline std::string header(std::uint32_t n) {
  return "Testing terms to see if they divide 2^(2^" + std::to_string(n) + "-1)-1\n";
}

inline std::string found(std::uint64_t k, std::uint32_t n) {
  return "Found factor " + term(k, n) + " of 2^(2^" + std::to_string(n) + "-1)-1\n";
}

inline std::string testing(std::uint64_t k) {
  return "testing " + std::to_string(k) + "\n";
}

// The elapsed seconds, the one thing that varies from run to run, are written as S.
inline std::string summary(std::uint64_t terms, std::uint64_t factors) {
  return "Double-Mersenne divisibility checking completed in S seconds.  " + std::to_string(terms) +
         " terms tested.   " + std::to_string(factors) + " factors found";
}

inline std::string with_seconds_as_s(std::string out) {
  const std::string before = "checking completed in ";
  const std::size_t at = out.rfind(before);
  if (at == std::string::npos) return out;
  const std::size_t digits = at + before.size();
  std::size_t end = digits;
  while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
  if (end > digits) out.replace(digits, end - digits, "S");
  return out;
}

inline std::string not_parsed(const std::string& line) {
  return "Could not parse line " + line + " from input file";
}

inline const std::string mixed_n = "Input file has mixed n\n";

// The log's text, or "<none>" when no log was created.
inline std::string log_of(const scratch_dir& dir) {
  return fs::exists(dir / "dm_factors.txt") ? read_file(dir / "dm_factors.txt") : "<none>";
}

// Standard output cut into its parts.
struct transcript {
  std::optional<std::uint32_t> n;     // from the header
  std::vector<std::uint64_t> tested;  // the k of each "testing" line
  std::vector<std::string> finds;     // each "Found factor" line, with its line feed
  std::string tail;                   // what follows the last of those lines
  std::string problem;                // why the text is not a well-formed transcript
};

inline transcript parse_transcript(const std::string& out) {
  transcript t;
  std::size_t pos = 0;
  auto line_at = [&](std::size_t from) -> std::string_view {
    const std::size_t end = out.find('\n', from);
    if (end == std::string::npos) return {};
    return std::string_view(out).substr(from, end + 1 - from);
  };
  const std::string header_start = "Testing terms to see if they divide 2^(2^";
  if (out.compare(0, header_start.size(), header_start) == 0) {
    const std::string_view line = line_at(0);
    std::uint32_t n = 0;
    if (line.empty() ||
        std::sscanf(std::string(line).c_str(), "Testing terms to see if they divide 2^(2^%u-1)-1\n",
                    &n) != 1 ||
        std::string(line) != header(n)) {
      t.problem = "malformed header";
      return t;
    }
    t.n = n;
    pos = line.size();
  }
  for (;;) {
    const std::string_view line = line_at(pos);
    if (line.starts_with("testing ")) {
      std::uint64_t k = 0;
      const std::string digits(line.substr(8, line.size() - 9));
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
          digits.size() > 20 || std::to_string(k = std::stoull(digits)) != digits) {
        t.problem = "malformed testing line: " + std::string(line);
        return t;
      }
      t.tested.push_back(k);
    } else if (line.starts_with("Found factor ")) {
      if (t.tested.empty() || !t.n || std::string(line) != found(t.tested.back(), *t.n)) {
        t.problem = "find that is not the term just tested: " + std::string(line);
        return t;
      }
      t.finds.emplace_back(line);
    } else {
      break;
    }
    pos += line.size();
  }
  t.tail = out.substr(pos);
  if (!t.tested.empty() && !t.n) t.problem = "terms tested without a header";
  return t;
}

// Each line of a factor log, checked to be a whole record.
inline std::vector<std::string> log_records(const std::string& log, std::string& problem) {
  std::vector<std::string> records;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t end = log.find('\n', pos);
    const std::string line =
        log.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    std::vector<std::string> parts;
    if (!matches_shape(line, "Found factor 2*{n}*(2^{n}-1)+1 of 2^(2^{n}-1)-1\n", &parts) ||
        parts[1] != parts[2]) {
      problem = "not a whole record: '" + line + "'";
      return records;
    }
    records.push_back(line);
    pos += line.size();
  }
  return records;
}

inline const std::string find_1 = found(1, 2);

}  // namespace dmcheck::testing
