// The checkpoint file: its text read back field for field, every damage a crash, a disk or a
// hand can do to it refused by name, saves that fail or are killed half-way leaving a whole
// checkpoint, and the lock that keeps two searches off one checkpoint.
#include <fcntl.h>
#include <gmp.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "common/file_replace.hpp"
#include "modes/checkpoint_confirm.hpp"
#include "records/checkpoint_file.hpp"
#include "records/checkpoint_format.hpp"
#include "witness_reference.hpp"

namespace dmcheck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr k_bound two_to_64 = k_bound{1} << 64;
constexpr std::uint64_t max_u64 = UINT64_MAX;
constexpr uid_t nobody = 65534;
const char* const start_afresh = "; remove it to start the range afresh";
// For a file that is not one of ours: nothing is said about removing it.
const char* const name_another = "; name another file with --checkpoint";

// CRC-32 from its definition, bit by bit: the remainder of the message, bit-reflected, with
// 32 one bits before and after, modulo x^32 + x^26 + ... + 1 (0xedb88320 reflected).
std::uint32_t reference_crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xedb88320u : 0);
  }
  return ~crc;
}

// body with the checksum line it needs.
std::string with_checksum(const std::string& body) {
  char line[32];
  std::snprintf(line, sizeof line, "crc32=%08x\n", static_cast<unsigned>(reference_crc32(body)));
  return body + line;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(out.good()) << path;
}

bool running_as_root() {
  return ::geteuid() == 0;
}

// A directory of its own for each test, open to user nobody (the cases that need
// permissions to count run as nobody when the suite runs as root).
class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "dmcheck-checkpoint-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
  }
  ~scratch_dir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(path_)) {
      result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
  }

 private:
  fs::path path_;
};

// What body() returns in a child process (a failure's message, or whatever it reports),
// or why the child gave nothing back. as_nobody: the child runs as user nobody when the
// suite runs as root (who ignores permissions); nullopt when it cannot become nobody.
std::optional<std::string> in_child(const std::function<std::string()>& body,
                                    bool as_nobody = false) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int code = 0;
    std::string text;
    if (as_nobody && running_as_root() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
      code = 3;
    } else {
      try {
        text = body();
      } catch (const failure& f) {
        text = f.what();
      } catch (const std::exception& e) {
        text = std::string("unexpected exception: ") + e.what();
      }
    }
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t written = ::write(pipe_fds[1], at, left);
      if (written <= 0) break;
      at += written;
      left -= static_cast<std::size_t>(written);
    }
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (!WIFEXITED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  return text;
}

// The message of the failure that action throws, checking its status; "" when none.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const failure& f) {
    EXPECT_EQ(f.status(), exit_failure) << f.what();
    return f.what();
  }
  return {};
}

checkpoint_search search_61() {
  return {61, 1000, 1000 + 1'000'000'000'000, 1 << 20};
}

// A checkpoint with every field set, finds included.
checkpoint sample() {
  checkpoint c;
  c.search = search_61();
  c.version = "0.1.0";
  c.done_below = 1000 + 4620 * 1000;
  c.candidates = 123456789;
  c.factors = {1001, 4000, 1000 + 4620 * 1000 - 1};
  c.seconds = 3605.25;
  return c;
}

TEST(CheckpointChecksum, ReferenceMatchesTheStandardCheckValue) {
  // The check value of CRC-32 (as zlib and PNG compute it) for the nine ASCII digits.
  EXPECT_EQ(reference_crc32("123456789"), 0xcbf43926u);
}

TEST(CheckpointText, IsTheDocumentedKeyValueLinesWithTheirCrc) {
  checkpoint c = sample();
  c.search.k_end = two_to_64;
  c.factors.push_back(max_u64);
  c.done_below = two_to_64;
  const std::string body =
      "dmcheck checkpoint 1\n"
      "version=0.1.0\n"
      "exponent=61\n"
      "k_min=1000\n"
      "k_max=18446744073709551616\n"
      "sieve_limit=1048576\n"
      "done_below=18446744073709551616\n"
      "candidates=123456789\n"
      "seconds=3605.250\n"
      "factors=1001,4000,4620999,18446744073709551615\n";
  EXPECT_EQ(checkpoint_text(c), with_checksum(body));
}

// The example of the header, whose checksum zlib.crc32 computed.
TEST(CheckpointText, DocumentedExampleReadsBackAndIsWrittenAlike) {
  const std::string text =
      "dmcheck checkpoint 1\nversion=0.1.0\nexponent=13\nk_min=0\nk_max=1000000000\n"
      "sieve_limit=1048576\ndone_below=22176000\ncandidates=866568\nseconds=0.078\n"
      "factors=20644229\ncrc32=1cc79816\n";
  checkpoint expected;
  expected.search = {13, 0, 1000000000, 1048576};
  expected.version = "0.1.0";
  expected.done_below = 22176000;
  expected.candidates = 866568;
  expected.factors = {20644229};
  expected.seconds = 0.078;
  EXPECT_EQ(parse_checkpoint(text, "x"), expected);
  EXPECT_EQ(checkpoint_text(expected), text);
}

TEST(CheckpointText, RoundTripOfEveryField) {
  checkpoint extremes;
  extremes.search = {UINT32_MAX, max_u64 - 1, two_to_64, max_u64};
  extremes.version = "9.99.999-rc1 (build 7; \"x=y\")";
  extremes.done_below = two_to_64;
  extremes.candidates = max_u64;
  extremes.factors = {max_u64 - 1, max_u64};
  extremes.seconds = 1e12 + 0.125;
  checkpoint smallest;
  smallest.search = {2, 0, 1, 13};
  smallest.done_below = 0;
  checkpoint whole_range;
  whole_range.search = {127, 0, two_to_64, 1 << 16};
  whole_range.version = "0.1.0";
  whole_range.done_below = max_u64;
  whole_range.candidates = 5;
  whole_range.factors = {0, 1, 2, max_u64 - 1};
  whole_range.seconds = 0.001;
  // Format 2: the witnesses so far, each one the witness bits of the part done select (9 bits
  // for sample's 4620000 k: h(587) = 0x006374723bdb7e2d; any for 2 k done).
  checkpoint sample_with_witnesses = sample();
  sample_with_witnesses.has_witnesses = true;
  sample_with_witnesses.montgomery_bits = 156;
  sample_with_witnesses.witnesses = {{1001, 587}, {1000 + 4620 * 1000 - 1, 587}};
  checkpoint extremes_with_witnesses = extremes;
  extremes_with_witnesses.has_witnesses = true;
  extremes_with_witnesses.montgomery_bits = UINT32_MAX;
  extremes_with_witnesses.witnesses = {{max_u64 - 1, 0}, {max_u64, max_u64}};
  checkpoint none_yet = smallest;
  none_yet.has_witnesses = true;
  const checkpoint cases[] = {
      sample(), extremes, smallest, whole_range, sample_with_witnesses, extremes_with_witnesses,
      none_yet};
  const scratch_dir dir;
  for (const checkpoint& c : cases) {
    SCOPED_TRACE(checkpoint_text(c));
    EXPECT_EQ(parse_checkpoint(checkpoint_text(c), "x"), c);
    const std::string path = dir.file("round.ckp");
    save_checkpoint(path, c);
    const std::optional<checkpoint> loaded = load_checkpoint(path, c.search);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, c);
    EXPECT_EQ(read_all(path), checkpoint_text(c));
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"round.ckp"});
}

// The selection from its definition (witness_reference.hpp).
bool selected(std::uint64_t x64, unsigned w, std::uint64_t key) {
  return testing::reference_is_witness(x64, w, key);
}

// The first x64 from 0 on that key selects and key 0 does not.
std::uint64_t first_selected(unsigned w, std::uint64_t key) {
  std::uint64_t x = 0;
  while (!selected(x, w, key) || selected(x, w, 0)) ++x;
  return x;
}

// Format 3 keeps the user whose key (the first 8 bytes of SHA-256 of "alice") selected the
// witnesses; format 2 reads as no user; a user that is not a name, or witnesses another key
// selects, are refused.
TEST(CheckpointText, Format3KeepsTheWitnessesUser) {
  const std::uint64_t alice_key = testing::key_of_alice;
  checkpoint c = sample();  // 4620000 k done: 9 witness bits
  c.has_witnesses = true;
  c.montgomery_bits = 156;
  c.witnesses = {{1001, first_selected(9, alice_key)}};
  c.witness_user = "alice";
  const std::string text = checkpoint_text(c);
  EXPECT_TRUE(text.starts_with("dmcheck checkpoint 3\n")) << text;
  EXPECT_NE(text.find("\nmontgomery_bits=156\nwitnesses=1001:" + x64_text(c.witnesses[0].x64) +
                      "\nwitness_user=alice\ncrc32="),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_checkpoint(text, "x"), c);

  checkpoint unkeyed = c;
  unkeyed.witness_user.clear();
  unkeyed.witnesses = {{1001, 587}};  // h(587) meets 9 bits (see RoundTripOfEveryField)
  ASSERT_TRUE(selected(587, 9, 0));
  std::string two = checkpoint_text(unkeyed);
  EXPECT_NE(two.find("\nwitness_user=\ncrc32="), std::string::npos) << two;
  two = two.substr(0, two.find("\nwitness_user=")) + "\n";
  two.replace(two.find("checkpoint 3"), 12, "checkpoint 2");
  EXPECT_EQ(parse_checkpoint(with_checksum(two), "x"), unkeyed);

  const std::string corrupt = "checkpoint 'x' is corrupt (";
  const std::string body = text.substr(0, text.find("crc32="));
  auto edited = [&body](const std::string& from, const std::string& to) {
    std::string changed = body;
    changed.replace(changed.find(from), from.size(), to);
    return with_checksum(changed);
  };
  const std::pair<std::string, std::string> cases[] = {
      {edited("witness_user=alice", "witness_user=mallory"),
       corrupt + "witness k = 1001 is no witness at 9 bits for its user)" + start_afresh},
      {edited("witness_user=alice", "witness_user="),
       corrupt + "witness k = 1001 is no witness at 9 bits)" + start_afresh},
      {edited("witness_user=alice\n", ""),
       corrupt + "line 13 is not 'witness_user=...')" + start_afresh},
      {edited("witness_user=alice",
              "witness_user=al\x01"
              "ice"),
       corrupt + "the witnesses' user holds a control character)" + start_afresh},
      {edited("checkpoint 3", "checkpoint 2"),
       corrupt + "line 13 is not 'crc32=CHECKSUM')" + start_afresh},
  };
  for (const auto& [bad, message] : cases) {
    EXPECT_EQ(failure_of([&] { parse_checkpoint(bad, "x"); }), message) << bad;
  }
  // Nor is such a checkpoint written.
  checkpoint other = c;
  other.witness_user = "mallory";
  EXPECT_EQ(failure_of([&] { checkpoint_text(other); }),
            "checkpoint not written: witness k = 1001 is no witness at 9 bits for its user");
}

void with_witness(checkpoint& c, std::uint64_t k, std::uint64_t x64) {
  c.has_witnesses = true;
  c.witnesses = {{k, x64}};
}

TEST(CheckpointText, RefusesWhatCouldNotBeReadBack) {
  struct bad_case {
    const char* what;
    std::function<void(checkpoint&)> change;
  };
  const bad_case cases[] = {
      {"empty range", [](checkpoint& c) { c.search.k_end = c.search.k_begin; }},
      {"range past 2^64", [](checkpoint& c) { c.search.k_end = two_to_64 + 1; }},
      {"done_below before the range", [](checkpoint& c) { c.done_below = c.search.k_begin - 1; }},
      {"done_below past the range", [](checkpoint& c) { c.done_below = c.search.k_end + 1; }},
      {"find not yet done", [](checkpoint& c) { c.factors.push_back(c.done_below); }},
      {"find before the range", [](checkpoint& c) { c.factors.insert(c.factors.begin(), 999); }},
      {"finds out of order", [](checkpoint& c) { std::swap(c.factors[0], c.factors[1]); }},
      {"find twice", [](checkpoint& c) { c.factors[1] = c.factors[0]; }},
      {"negative time", [](checkpoint& c) { c.seconds = -1; }},
      {"time not a number", [](checkpoint& c) { c.seconds = std::nan(""); }},
      {"infinite time", [](checkpoint& c) { c.seconds = HUGE_VAL; }},
      {"line feed in the version", [](checkpoint& c) { c.version = "1\nexponent=3"; }},
      {"witnesses in format 1",
       [](checkpoint& c) {
         c.witnesses = {{1001, 587}};
       }},
      {"witness not done", [](checkpoint& c) { with_witness(c, c.done_below, 587); }},
      {"witness before the range", [](checkpoint& c) { with_witness(c, 999, 587); }},
      {"no witness at the bits of the part done", [](checkpoint& c) { with_witness(c, 1001, 2); }},
  };
  for (const bad_case& b : cases) {
    checkpoint c = sample();
    b.change(c);
    try {
      checkpoint_text(c);
      ADD_FAILURE() << b.what << " was written";
    } catch (const failure& error) {
      EXPECT_EQ(error.status(), exit_failure) << b.what;
      EXPECT_TRUE(std::string(error.what()).starts_with("checkpoint not written: "))
          << error.what();
    }
  }
}

TEST(CheckpointName, NamesExponentAndRangeInDecimal) {
  EXPECT_EQ(default_checkpoint_name(61, 0, two_to_64), "dm_search_61_0_18446744073709551616.ckp");
  EXPECT_EQ(default_checkpoint_name(127, 4620, 5460000000000),
            "dm_search_127_4620_5460000000000.ckp");
  EXPECT_EQ(default_checkpoint_name(UINT32_MAX, max_u64 - 1, max_u64),
            "dm_search_4294967295_18446744073709551614_18446744073709551615.ckp");
}

TEST(CheckpointLoad, NoFileIsNoCheckpoint) {
  const scratch_dir dir;
  EXPECT_FALSE(load_checkpoint(dir.file("none.ckp"), search_61()).has_value());
}

TEST(CheckpointLoad, TruncatedAtEveryLengthIsRefused) {
  const scratch_dir dir;
  const std::string path = dir.file("cut.ckp");
  const std::string text = checkpoint_text(sample());
  const std::string expected = "checkpoint '" + path +
                               "' is corrupt (it does not end in its checksum line: truncated or "
                               "damaged)" +
                               start_afresh;
  for (std::size_t length = 0; length < text.size(); ++length) {
    write_file(path, std::string_view(text).substr(0, length));
    EXPECT_EQ(failure_of([&] { load_checkpoint(path, search_61()); }), expected)
        << "cut to " << length << " bytes";
  }
}

TEST(CheckpointLoad, EveryByteChangedToEveryOtherValueIsRefused) {
  checkpoint c = sample();
  c.search.k_end = two_to_64;  // the longest numbers, all digits
  c.done_below = two_to_64;
  c.factors.push_back(max_u64);
  const std::string text = checkpoint_text(c);
  const std::size_t checksum_line = text.rfind("crc32=");
  const std::string mismatch =
      "checkpoint 'x' is corrupt (checksum mismatch)" + std::string(start_afresh);
  const std::string damaged =
      "checkpoint 'x' is corrupt (it does not end in its checksum line: truncated or damaged)" +
      std::string(start_afresh);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      if (static_cast<unsigned char>(text[at]) == value) continue;
      std::string bad = text;
      bad[at] = static_cast<char>(value);
      const std::string message = failure_of([&] { parse_checkpoint(bad, "x"); });
      // The body up to the line feed before the checksum line: the checksum must catch it.
      if (at + 1 < checksum_line) {
        ASSERT_EQ(message, mismatch) << "byte " << at << " set to " << value;
      } else {
        ASSERT_TRUE(message == mismatch || message == damaged)
            << "byte " << at << " set to " << value << ": " << message;
      }
    }
  }
  // The same through a file, for a sample of positions.
  const scratch_dir dir;
  const std::string path = dir.file("flipped.ckp");
  for (std::size_t at = 0; at + 1 < checksum_line; at += 17) {
    std::string bad = text;
    bad[at] ^= 0x01;
    write_file(path, bad);
    EXPECT_EQ(failure_of([&] { load_checkpoint(path, c.search); }),
              "checkpoint '" + path + "' is corrupt (checksum mismatch)" + start_afresh);
  }
}

TEST(CheckpointLoad, AnotherSearchIsRefusedByName) {
  const scratch_dir dir;
  const std::string path = dir.file("other.ckp");
  save_checkpoint(path, sample());
  const std::string prefix = "checkpoint '" + path + "' belongs to another search (";
  const std::string suffix = "); remove it to start afresh, or run that search";
  struct other_case {
    checkpoint_search expected;
    std::string what;
  };
  const checkpoint_search s = search_61();
  const other_case cases[] = {
      {{127, s.k_begin, s.k_end, s.sieve_limit}, "exponent 61, not 127"},
      {{s.n, 0, s.k_end, s.sieve_limit}, "k in [1000, 1000000001000), not [0, 1000000001000)"},
      {{s.n, s.k_begin, two_to_64, s.sieve_limit},
       "k in [1000, 1000000001000), not [1000, 18446744073709551616)"},
      {{s.n, s.k_begin, s.k_end, 65536}, "sieve limit 1048576, not 65536"},
      {{127, 0, 5, 65536}, "exponent 61, not 127"},
  };
  for (const other_case& o : cases) {
    EXPECT_EQ(failure_of([&] { load_checkpoint(path, o.expected); }), prefix + o.what + suffix);
  }
  EXPECT_TRUE(load_checkpoint(path, s).has_value());
}

// Texts with a valid checksum that are still no checkpoint of this format: a hand edit, a
// file of another program, a later format.
TEST(CheckpointLoad, MalformedContentIsRefusedEvenWithAValidChecksum) {
  const std::string good =
      "dmcheck checkpoint 1\nversion=0.1.0\nexponent=61\nk_min=1000\nk_max=1000000001000\n"
      "sieve_limit=1048576\ndone_below=4621000\ncandidates=5\nseconds=1.500\nfactors=1001\n";
  auto replace = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return with_checksum(text);
  };
  const std::string corrupt = "checkpoint 'x' is corrupt (";
  // The good text in format 2 with these lines after its finds.
  auto two = [&good](const std::string& witness_lines) {
    std::string text = good;
    text.replace(text.find("checkpoint 1"), 12, "checkpoint 2");
    return text + witness_lines;
  };
  struct bad_case {
    std::string text;
    std::string message;
  };
  const bad_case cases[] = {
      // Another program's files, whose first line is no checkpoint's.
      {"hello\n", "'x' is not a dmcheck checkpoint" + std::string(name_another)},
      {with_checksum("hello\n"), "'x' is not a dmcheck checkpoint" + std::string(name_another)},
      {with_checksum(""), "'x' is not a dmcheck checkpoint" + std::string(name_another)},
      {"dmcheck checkpoints are kept here\n",
       "'x' is not a dmcheck checkpoint" + std::string(name_another)},
      {with_checksum("# dmcheck checkpoint 1\n"),
       "'x' is not a dmcheck checkpoint" + std::string(name_another)},
      // A checkpoint's start, cut short: a damaged checkpoint of ours.
      {"dmcheck check",
       corrupt + "it does not end in its checksum line: truncated or damaged)" + start_afresh},
      {replace("checkpoint 1", "checkpoint 4"),
       "checkpoint 'x' is in format '4'; this dmcheck reads formats 1 to 3 only: resume with "
       "the dmcheck that wrote it, or remove it to start the range afresh"},
      {replace("checkpoint 1", "checkpoint 02"),
       "checkpoint 'x' is in format '02'; this dmcheck reads formats 1 to 3 only: resume with "
       "the dmcheck that wrote it, or remove it to start the range afresh"},
      // Format 2 names its witnesses after the finds.
      {replace("checkpoint 1", "checkpoint 2"),
       corrupt + "line 11 is not 'montgomery_bits=...')" + start_afresh},
      {with_checksum(two("montgomery_bits=192\nwitnesses=1001:2\n")),
       corrupt + "line 12 is not 'witnesses=K:X64,K:X64,...')" + start_afresh},
      {with_checksum(two("montgomery_bits=192\nwitnesses=1001:000000000000000A\n")),
       corrupt + "line 12 is not 'witnesses=K:X64,K:X64,...')" + start_afresh},
      {with_checksum(two("montgomery_bits=192\nwitnesses=1001:0000000000000002,\n")),
       corrupt + "line 12 is not 'witnesses=K:X64,K:X64,...')" + start_afresh},
      {with_checksum(two("montgomery_bits=192\nwitnesses=1001\n")),
       corrupt + "line 12 is not 'witnesses=K:X64,K:X64,...')" + start_afresh},
      {with_checksum(two("montgomery_bits=192\nwitnesses=4621000:0000000000000000\n")),
       corrupt + "witness k = 4621000 lies outside the part done, [1000, 4621000))" + start_afresh},
      {with_checksum(two("montgomery_bits=192\nwitnesses=1005:0000000000000000,1001:"
                         "0000000000000000\n")),
       corrupt + "witness k = 1001 is not above the one before it)" + start_afresh},
      // 4620000 k done take 9 witness bits, which h(2) = 0xdbd238973a2b148a does not meet.
      {with_checksum(two("montgomery_bits=192\nwitnesses=1001:0000000000000002\n")),
       corrupt + "witness k = 1001 is no witness at 9 bits)" + start_afresh},
      {replace("exponent=61\n", ""), corrupt + "line 3 is not 'exponent=...')" + start_afresh},
      {replace("exponent=61", "exponent=061"),
       corrupt + "line 3 is not 'exponent=NUMBER')" + start_afresh},
      {replace("exponent=61", "exponent=4294967296"),
       corrupt + "line 3 is not 'exponent=NUMBER')" + start_afresh},
      {replace("k_min=1000", "k_min=+1000"),
       corrupt + "line 4 is not 'k_min=NUMBER')" + start_afresh},
      {replace("k_min=1000", "k_min= 1000"),
       corrupt + "line 4 is not 'k_min=NUMBER')" + start_afresh},
      {replace("k_max=1000000001000", "k_max=18446744073709551617"),
       corrupt + "line 5 is not 'k_max=NUMBER')" + start_afresh},
      {replace("candidates=5", "candidates="),
       corrupt + "line 8 is not 'candidates=NUMBER')" + start_afresh},
      {replace("seconds=1.500", "seconds=1.5"),
       corrupt + "line 9 is not 'seconds=SECONDS.MILLISECONDS')" + start_afresh},
      {replace("seconds=1.500", "seconds=-0.000"),
       corrupt + "the time spent is not a number of seconds)" + start_afresh},
      {replace("factors=1001", "factors=1001,"),
       corrupt + "line 10 is not 'factors=K,K,...')" + start_afresh},
      {replace("factors=1001", "factors=,1001"),
       corrupt + "line 10 is not 'factors=K,K,...')" + start_afresh},
      {replace("factors=1001", "factors=1001 1002"),
       corrupt + "line 10 is not 'factors=K,K,...')" + start_afresh},
      {replace("factors=1001\n", "factors=1001\nextra=1\n"),
       corrupt + "line 11 is not 'crc32=CHECKSUM')" + start_afresh},
      {replace("factors=1001", "factors=1002,1001"),
       corrupt + "factor k = 1001 is not above the one before it)" + start_afresh},
      {replace("factors=1001", "factors=4621000"),
       corrupt + "factor k = 4621000 lies outside the part done, [1000, 4621000))" + start_afresh},
      {replace("done_below=4621000", "done_below=999"),
       corrupt + "done_below 999 lies outside [1000, 1000000001000])" + start_afresh},
      {replace("k_max=1000000001000", "k_max=1000"),
       corrupt + "the range [1000, 1000) is empty or ends past 2^64)" + start_afresh},
  };
  for (const bad_case& b : cases) {
    EXPECT_EQ(failure_of([&] { parse_checkpoint(b.text, "x"); }), b.message) << b.text;
  }
  // A version of the program other than this one is read: the layout is what counts.
  const checkpoint other_version = parse_checkpoint(replace("0.1.0", "7.0-beta"), "x");
  EXPECT_EQ(other_version.version, "7.0-beta");
  EXPECT_EQ(other_version.factors, std::vector<std::uint64_t>{1001});
  EXPECT_EQ(other_version.seconds, 1.5);
}

TEST(CheckpointLoad, UnreadableFilesAreRefusedByName) {
  const scratch_dir dir;
  const std::string text = checkpoint_text(sample());
  const std::string directory = dir.file("directory.ckp");
  fs::create_directory(directory);
  // Files that were never read as checkpoints: the system's reason, and no advice to remove
  // what may be no checkpoint at all.
  EXPECT_EQ(failure_of([&] { load_checkpoint(directory, search_61()); }),
            "cannot read checkpoint '" + directory + "': Is a directory");
  const std::string fifo = dir.file("fifo.ckp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(failure_of([&] { load_checkpoint(fifo, search_61()); }),
            "cannot read checkpoint '" + fifo + "': not a regular file");
  // No descriptor left to open it with: whether there is a checkpoint is not known.
  const std::string none = dir.file("none.ckp");
  EXPECT_EQ(in_child([&] {
              const rlimit no_files{0, 0};
              if (::setrlimit(RLIMIT_NOFILE, &no_files) != 0) return std::string("setrlimit");
              load_checkpoint(none, search_61());
              return std::string("loaded");
            }),
            "cannot read checkpoint '" + none + "': Too many open files");
  // Too large: someone's own file, or what could only be a checkpoint gone wrong.
  const std::string oversized = dir.file("big.ckp");
  write_file(oversized, std::string(17 << 20, 'x'));
  EXPECT_EQ(failure_of([&] { load_checkpoint(oversized, search_61()); }),
            "'" + oversized + "' is not a dmcheck checkpoint" + name_another);
  write_file(oversized, text + std::string(17 << 20, 'x'));
  EXPECT_EQ(failure_of([&] { load_checkpoint(oversized, search_61()); }),
            "'" + oversized + "' is too large to be a dmcheck checkpoint" + start_afresh);

  const std::string secret = dir.file("secret.ckp");
  write_file(secret, text);
  fs::permissions(secret, fs::perms::none);
  const std::optional<std::string> message = in_child(
      [&] {
        load_checkpoint(secret, search_61());
        return std::string("loaded");
      },
      true);
  if (!message) GTEST_SKIP() << "cannot run as user nobody here, and root ignores permissions";
  EXPECT_EQ(*message, "cannot read checkpoint '" + secret + "': Permission denied");
}

TEST(CheckpointSave, UnwritableDirectoryIsReportedAndLeavesNothing) {
  const scratch_dir dir;
  const fs::path locked = dir.path() / "read-only";
  fs::create_directory(locked);
  const std::string path = (locked / "x.ckp").string();
  save_checkpoint(path, sample());
  const std::string old_text = read_all(path);
  fs::permissions(locked, fs::perms(0555));
  const std::optional<std::string> message = in_child(
      [&] {
        std::string result;
        try {
          checkpoint c = sample();
          c.candidates += 1;
          save_checkpoint(path, c);
          result = "saved";
        } catch (const failure& f) {
          result = f.what();
        }
        result += '|';
        try {
          checkpoint_lock lock(path);
          result += "locked";
        } catch (const failure& f) {
          result += f.what();
        }
        return result;
      },
      true);
  if (!message) GTEST_SKIP() << "cannot run as user nobody here, and root ignores permissions";
  EXPECT_EQ(*message, "cannot write checkpoint '" + path + "': Permission denied|cannot lock " +
                          "checkpoint '" + path + "': Permission denied");
  EXPECT_EQ(read_all(path), old_text);
  fs::permissions(locked, fs::perms(0755));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(locked)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"x.ckp"});
}

TEST(CheckpointSave, NoFileCanBeMadeInProc) {
  const std::string path = "/proc/dmcheck-checkpoint-test.ckp";
  const std::string message = failure_of([&] { save_checkpoint(path, sample()); });
  EXPECT_TRUE(message.starts_with("cannot write checkpoint '" + path + "': ")) << message;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(CheckpointSave, FailedSaveKeepsTheOldCheckpointAndNoTemporaryFile) {
  const scratch_dir dir;
  const std::string path = dir.file("keep.ckp");
  const checkpoint old_checkpoint = sample();
  save_checkpoint(path, old_checkpoint);
  const std::string old_text = read_all(path);
  checkpoint bigger = sample();
  for (std::uint64_t k = 5000; k < 6000; ++k) bigger.factors.push_back(k);
  std::sort(bigger.factors.begin(), bigger.factors.end());

  // A file size limit (ulimit -f) between the old checkpoint's size and the new one's: the
  // write of the temporary file comes back short.
  const std::optional<std::string> message = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{old_text.size() + 100, old_text.size() + 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    save_checkpoint(path, bigger);
    return std::string("saved");
  });
  EXPECT_EQ(message, "cannot write checkpoint '" + path + "': File too large");
  EXPECT_EQ(read_all(path), old_text);
  EXPECT_EQ(load_checkpoint(path, old_checkpoint.search), old_checkpoint);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.ckp"});

  // A directory where the checkpoint should be: the rename fails.
  const std::string blocked = dir.file("blocked.ckp");
  fs::create_directory(blocked);
  EXPECT_EQ(failure_of([&] { save_checkpoint(blocked, bigger); }),
            "cannot write checkpoint '" + blocked + "': Is a directory");
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"blocked.ckp", "keep.ckp"}));
}

TEST(CheckpointSave, ReplacesWhateverAKilledSaveLeftAsItsTemporaryFile) {
  const scratch_dir dir;
  const std::string path = dir.file("left.ckp");
  write_file(path + ".tmp", "half a checkp");
  save_checkpoint(path, sample());
  EXPECT_EQ(load_checkpoint(path, search_61()), sample());
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0644), 0);  // no reader: opening it would block
  checkpoint next = sample();
  next.candidates += 1;
  save_checkpoint(path, next);
  EXPECT_EQ(load_checkpoint(path, search_61()), next);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"left.ckp"});
}

TEST(CheckpointRemove, RemovesCheckpointAndTemporaryFileAndToleratesNone) {
  const scratch_dir dir;
  const std::string path = dir.file("done.ckp");
  save_checkpoint(path, sample());
  write_file(path + ".tmp", "dmcheck checkpoint 1\n");
  write_file(dir.file("other.ckp"), "kept");
  remove_checkpoint(path);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"other.ckp"});
  EXPECT_FALSE(load_checkpoint(path, search_61()).has_value());
  remove_checkpoint(path);  // nothing there: nothing to do

  const std::string blocked = dir.file("blocked.ckp");
  fs::create_directory(blocked);
  EXPECT_EQ(failure_of([&] { remove_checkpoint(blocked); }),
            "cannot remove checkpoint '" + blocked + "': Is a directory");
}

std::string hostname() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

TEST(CheckpointLock, SecondSearchIsRefusedWhileTheFirstHoldsIt) {
  const scratch_dir dir;
  const std::string path = dir.file("busy.ckp");
  const std::string in_use = "checkpoint '" + path + "' is in use by another search (process " +
                             std::to_string(::getpid()) + " on " + hostname() +
                             " holds its lock '" + path + ".lock')";
  {
    const checkpoint_lock lock(path);
    EXPECT_EQ(lock.lock_path(), path + ".lock");
    EXPECT_EQ(in_child([&] {
                const checkpoint_lock second(path);
                return std::string("locked twice");
              }),
              in_use);
    // Within one process too: the lock belongs to the open file, not to the process.
    EXPECT_EQ(failure_of([&] { const checkpoint_lock second(path); }), in_use);
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{});  // the lock file goes with the lock
  EXPECT_EQ(in_child([&] {
              const checkpoint_lock again(path);
              return std::string("locked");
            }),
            "locked");
}

TEST(CheckpointLock, KilledHolderLeavesNoStaleLock) {
  const scratch_dir dir;
  const std::string path = dir.file("killed.ckp");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    try {
      const checkpoint_lock lock(path);
      const char byte = 'L';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(failure_of([&] { const checkpoint_lock lock(path); }),
            "checkpoint '" + path + "' is in use by another search (process " +
                std::to_string(pid) + " on " + hostname() + " holds its lock '" + path + ".lock')");
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"killed.ckp.lock"});  // the lock file stays
  EXPECT_EQ(failure_of([&] { const checkpoint_lock lock(path); }), "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// Processes taking and giving up the lock as fast as they can, each removing the lock file
// as it goes: never two at once. While it holds the lock, a process owns a marker file made
// with O_EXCL; a second holder could not make it.
TEST(CheckpointLock, NeverHeldTwiceWhileLockFilesComeAndGo) {
  const scratch_dir dir;
  const std::string path = dir.file("churn.ckp");
  const std::string marker = dir.file("holder");
  constexpr int processes = 4;
  constexpr int holds = 400;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int held = 0;
      while (held < holds) {
        try {
          const checkpoint_lock lock(path);
          const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (fd < 0) ::_exit(2);  // someone else holds it too
          ::close(fd);
          if (::unlink(marker.c_str()) != 0) ::_exit(3);
          ++held;
        } catch (const failure& f) {
          if (std::string_view(f.what()).find("is in use by another search") ==
              std::string_view::npos) {
            ::_exit(4);
          }
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << " (2: held twice, 4: another failure)";
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// The checkpoint a saver in a loop had reached, of which each field follows from done_below.
checkpoint numbered(std::uint64_t i) {
  checkpoint c;
  c.search = search_61();
  c.version = "0.1.0";
  c.done_below = c.search.k_begin + i * 4620;
  c.candidates = i * 7;
  for (std::uint64_t j = 0; j < i % 40; ++j) c.factors.push_back(c.search.k_begin + j * 4620 + 1);
  c.seconds = static_cast<double>(i) * 0.125;
  return c;
}

// A saver in a loop is killed at a random moment of its work, after its first save; its
// checkpoint must then read back whole, as one of the saves it made.
TEST(CheckpointSave, KilledAtAnyMomentLeavesOneWholeCheckpoint) {
  const scratch_dir dir;
  const std::string path = dir.file("crash.ckp");
  std::mt19937_64 random(20261218);
  // A save takes 0.5 to 1.3 ms here (bench/checkpoint_bench), mostly in its fsyncs: the
  // kill lands anywhere in the next few.
  std::uniform_int_distribution<int> delay_us(0, 2000);
  constexpr int rounds = 100;
  std::uint64_t previous = 0;
  int temporary_left = 0;  // killed between making the temporary file and renaming it
  save_checkpoint(path, numbered(0));
  for (int round = 0; round < rounds; ++round) {
    int saved[2];
    ASSERT_EQ(::pipe(saved), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(saved[0]);
      try {
        save_checkpoint(path, numbered(previous + 1));
        const char byte = 'S';
        if (::write(saved[1], &byte, 1) != 1) ::_exit(1);
        for (std::uint64_t i = previous + 2;; ++i) save_checkpoint(path, numbered(i));
      } catch (...) {
        ::_exit(1);
      }
    }
    ::close(saved[1]);
    char byte = 0;
    const bool first_saved = ::read(saved[0], &byte, 1) == 1;
    ::close(saved[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(first_saved && WIFSIGNALED(status)) << "the saver failed: status " << status;
    if (fs::exists(path + ".tmp")) ++temporary_left;
    std::optional<checkpoint> loaded;
    ASSERT_NO_THROW(loaded = load_checkpoint(path, search_61())) << "round " << round;
    ASSERT_TRUE(loaded.has_value());
    const k_bound done = loaded->done_below - search_61().k_begin;
    ASSERT_EQ(done % 4620, 0u);
    const std::uint64_t i = static_cast<std::uint64_t>(done / 4620);
    EXPECT_EQ(*loaded, numbered(i)) << "round " << round;
    EXPECT_GT(i, previous) << "round " << round;  // the first save of the round stood
    previous = i;
  }
  // Kills that came in the middle of a save are the point of the test.
  EXPECT_GT(temporary_left, 0);
  std::printf("%d of %d kills left a temporary file; the last save stood was number %llu\n",
              temporary_left, rounds, static_cast<unsigned long long>(previous));
}

// A checkpoint path that is a link (here a relative link to an absolute link to a file in
// another directory) is written through: the links stay, the target holds the checkpoint,
// the temporary file is made beside the target, and the lock is the target's.
TEST(CheckpointSave, WritesThroughSymbolicLinks) {
  const scratch_dir dir;
  fs::create_directory(dir.path() / "elsewhere");
  const std::string target = dir.file("elsewhere/target.ckp");
  const std::string inner = dir.file("inner.ckp");
  const std::string outer = dir.file("outer.ckp");
  fs::create_symlink(target, inner);       // absolute
  fs::create_symlink("inner.ckp", outer);  // relative to the link's directory
  EXPECT_EQ(link_target(outer), target);
  EXPECT_FALSE(load_checkpoint(outer, search_61()).has_value());  // the target is not there yet
  for (std::uint64_t step = 0; step < 2; ++step) {
    checkpoint c = sample();
    c.candidates += step;
    save_checkpoint(outer, c);
    EXPECT_TRUE(fs::is_symlink(outer));
    EXPECT_EQ(fs::read_symlink(outer), "inner.ckp");
    EXPECT_EQ(fs::read_symlink(inner), target);
    EXPECT_EQ(read_all(target), checkpoint_text(c));
    EXPECT_EQ(load_checkpoint(outer, search_61()), c);
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"elsewhere", "inner.ckp", "outer.ckp"}));
  {
    const checkpoint_lock lock(outer);
    EXPECT_EQ(lock.lock_path(), target + ".lock");
    EXPECT_TRUE(fs::exists(target + ".lock"));
    // Another link to the same checkpoint takes the same lock.
    EXPECT_NE(failure_of([&] { const checkpoint_lock second(inner); }).find("is in use"),
              std::string::npos);
  }
  remove_checkpoint(outer);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(outer));
  EXPECT_TRUE(fs::is_symlink(inner));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// Whether q = 2*k*(2^n-1)+1 divides 2^(2^n-1)-1, from the definition: 2^M mod q == 1.
bool divides_by_definition(std::uint32_t n, std::uint64_t k) {
  mpz_t m, q, r, two;
  mpz_inits(m, q, r, two, nullptr);
  mpz_ui_pow_ui(m, 2, n);
  mpz_sub_ui(m, m, 1);
  mpz_set_ui(q, k);
  mpz_mul(q, q, m);
  mpz_mul_ui(q, q, 2);
  mpz_add_ui(q, q, 1);
  mpz_set_ui(two, 2);
  mpz_powm(r, two, m, q);
  const bool divides = mpz_cmp_ui(r, 1) == 0 && mpz_cmp_ui(q, 1) != 0;
  mpz_clears(m, q, r, two, nullptr);
  return divides;
}

// What the checksum cannot vouch for: a resumed checkpoint's finds must divide, and its count
// of candidates must be possible. The known factor of MM13 is 2*20644229*8191+1.
TEST(CheckpointConfirm, FindsMustDivideAndTheCountBePossible) {
  const std::atomic<int> no_stop{0};
  checkpoint c;
  c.search = {13, 0, 1000000000, 1048576};
  c.version = "0.1.0";
  c.done_below = 22176000;
  c.candidates = 866568;
  c.seconds = 0.078;
  struct confirm_case {
    std::vector<std::uint64_t> factors;
    std::uint64_t candidates;
    k_bound done_below;
    std::string refusal;  // "" when confirmed
  };
  const std::string corrupt = "checkpoint 'x' is corrupt (";
  const confirm_case cases[] = {
      {{20644229}, 866568, 22176000, ""},
      {{}, 0, 0, ""},
      {{}, 22175999, 22176000, ""},  // every k but k = 0
      {{20644229}, 1, 22176000, ""},
      // k = 3 (mod 4): q = 3 (mod 8), of which 2 is no square; it never divides.
      {{20644231},
       866568,
       22176000,
       corrupt + "factor k = 20644231 does not divide 2^(2^13-1)-1)" + start_afresh},
      {{1, 20644229},
       866568,
       22176000,
       corrupt + "factor k = 1 does not divide 2^(2^13-1)-1)" + start_afresh},
      {{},
       22176000,
       22176000,
       corrupt + "candidates=22176000 is impossible with 0 factors among the 22176000 k done)" +
           start_afresh},
      {{20644229},
       0,
       22176000,
       corrupt + "candidates=0 is impossible with 1 factors among the 22176000 k done)" +
           start_afresh},
  };
  for (const confirm_case& x : cases) {
    c.factors = x.factors;
    c.candidates = x.candidates;
    c.done_below = x.done_below;
    SCOPED_TRACE(checkpoint_text(c));
    for (const std::uint64_t k : x.factors) {
      // The cases' premise, from the definition.
      EXPECT_EQ(divides_by_definition(13, k), k == 20644229) << k;
    }
    EXPECT_EQ(
        failure_of([&] { EXPECT_EQ(confirm_checkpoint(c, "x", no_stop), run_end::completed); }),
        x.refusal);
  }
  // Past k = 0: every k of the range can be a candidate.
  c.search.k_begin = 5;
  c.factors = {};
  c.done_below = 105;
  c.candidates = 100;
  EXPECT_EQ(failure_of([&] { EXPECT_EQ(confirm_checkpoint(c, "x", no_stop), run_end::completed); }),
            "");
  c.candidates = 101;
  EXPECT_NE(failure_of([&] { EXPECT_EQ(confirm_checkpoint(c, "x", no_stop), run_end::completed); }),
            "");
}

// A stop request ends the confirmation undecided: the checkpoint is neither taken nor refused,
// whatever its finds. Its count is still checked, which costs nothing.
TEST(CheckpointConfirm, StopRequestLeavesTheFindsUndecided) {
  const std::atomic<int> stop{SIGTERM};
  checkpoint c;
  c.search = {13, 0, 1000000000, 1048576};
  c.done_below = 22176000;
  c.candidates = 866568;
  for (const std::vector<std::uint64_t>& factors :
       {std::vector<std::uint64_t>{20644229}, std::vector<std::uint64_t>{20644231}}) {
    c.factors = factors;
    run_end confirmed = run_end::completed;
    EXPECT_EQ(failure_of([&] { confirmed = confirm_checkpoint(c, "x", stop); }), "");
    EXPECT_EQ(confirmed, run_end::stopped) << factors.front();
  }
  c.candidates = 0;
  EXPECT_NE(failure_of([&] { EXPECT_EQ(confirm_checkpoint(c, "x", stop), run_end::stopped); }), "");
  // Without a stop: the true find is confirmed.
  const std::atomic<int> no_stop{0};
  c.factors = {20644229};
  c.candidates = 866568;
  EXPECT_EQ(confirm_checkpoint(c, "x", no_stop), run_end::completed);
}

}  // namespace
}  // namespace dmcheck
