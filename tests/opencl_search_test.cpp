// The opencl engine through the built program, on this machine's OpenCL device (PoCL on the
// CPU here): the same searches as the scalar engine's, whose records both verify, the known
// factors of MM13, MM17, MM19 and MM31, a list and a work file, stops resumed on either
// engine, and the failures that end a run before it touches a file. The tests that need a
// device skip, saying why, where `dmcheck devices` finds none.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "divides_oracle.hpp"
#include "opencl_device.hpp"
#include "records/result_record.hpp"
#include "run_binary.hpp"
#include "same_search.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;

const std::string binary = DMCHECK_BINARY;

// Why there is no device to test on ("" when there is one).
const std::string& no_device_reason() {
  static const std::string reason = [] {
    scratch_dir dir;
    const run_result r = run_in(dir.path(), binary, {"devices"});
    return r.status == 0 ? std::string() : r.err;
  }();
  return reason;
}

#define SKIP_WITHOUT_DEVICE()                                              \
  if (!no_device_reason().empty()) {                                       \
    GTEST_SKIP() << "no OpenCL device to test on: " << no_device_reason(); \
  }

result_record last_record(const fs::path& dir) {
  const std::string text = read_file(dir / result_log_name);
  std::string last;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    last = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::string reason;
  const std::optional<result_record> r = parse_result_record(last, reason);
  EXPECT_TRUE(r.has_value()) << reason << ": " << last;
  return r.value_or(result_record{});
}

struct search_case {
  const char* n;
  const char* k_min;
  const char* k_max;
  std::vector<std::uint64_t> known;  // factors of MM(n) in the range, from the literature
};

TEST(OpenclSearch, FindsTheKnownFactorsAsTheScalarEngineDoesAndBothRecordsVerify) {
  SKIP_WITHOUT_DEVICE();
  const search_case cases[] = {
      {"13", "20640000", "20650000", {20644229}},
      {"17", "0", "1e6", {884, 245273}},
      {"19", "1", "6e6", {60, 5480769}},
      {"31", "1", "3e8", {68745, 20269004}},
      {"127", "1", "2e6", {}},
      {"607", "1", "3e5", {}},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(std::string("n = ") + c.n);
    scratch_dir on_device, on_cpu;
    const std::vector<std::string> args{"search", c.n, c.k_min, c.k_max, "-t", "2"};
    std::vector<std::string> device_args = args;
    device_args.insert(device_args.end(), {"--engine", "opencl"});
    const run_result d = run_in(on_device.path(), binary, device_args);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.out.find("\nEngine: opencl\nDevice: "), std::string::npos) << d.out;
    std::vector<std::string> scalar_args = args;
    scalar_args.insert(scalar_args.end(), {"--engine", "scalar"});
    ASSERT_EQ(run_in(on_cpu.path(), binary, scalar_args).status, 0);
    const result_record r = last_record(on_device.path());
    EXPECT_EQ(r.engine, "opencl");
    EXPECT_FALSE(r.device.empty());
    expect_same_work(r, last_record(on_cpu.path()));
    for (std::uint64_t k : c.known) {
      EXPECT_TRUE(std::binary_search(r.factors.begin(), r.factors.end(), k)) << k;
    }
    for (std::uint64_t k : r.factors) EXPECT_TRUE(divides_by_definition(std::stoul(c.n), k)) << k;
    for (const fs::path& dir : {on_device.path(), on_cpu.path()}) {
      const run_result v = run_in(dir, binary, {"verify", result_log_name});
      EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
  }
}

// A list and a work file take the engine and the device too.
TEST(OpenclSearch, ListAndWorkFileRunOnTheDevice) {
  SKIP_WITHOUT_DEVICE();
  scratch_dir dir;
  const std::string list = std::string(DMCHECK_EXAMPLES) + "/mm31.txt";
  const run_result scalar = run_in(dir.path(), binary, {"-q", "--engine", "scalar", list});
  ASSERT_EQ(scalar.status, 0) << scalar.err;
  const run_result device =
      run_in(dir.path(), binary, {"-q", "--engine", "opencl", "--device", "0", list});
  ASSERT_EQ(device.status, 0) << device.err;
  const auto finds = [](const std::string& out) {
    std::string lines;
    const std::regex find("Found factor [^\n]*\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), find); it != std::sregex_iterator();
         ++it) {
      lines += it->str();
    }
    return lines;
  };
  EXPECT_NE(finds(scalar.out), "");
  EXPECT_EQ(finds(device.out), finds(scalar.out));

  write_file(dir / "work.txt", "search 31 1 3e8\n");
  const run_result work =
      run_in(dir.path(), binary, {"work", "work.txt", "--engine", "opencl", "-t", "2"});
  ASSERT_EQ(work.status, 0) << work.err;
  const result_record r = last_record(dir.path());
  EXPECT_EQ(r.engine, "opencl");
  EXPECT_EQ(r.factors, (std::vector<std::uint64_t>{68745, 20269004}));
}

// The first find's line is the sign that a unit is done: the stop comes after it, the
// checkpoint holds that unit, and the other engine finishes the range to the record of a
// search that never stopped.
void stop_after_first_find_then_resume(const std::string& first, const std::string& second) {
  const std::vector<std::string> range{"search", "31", "1", "1.2e9", "-t", "2"};
  scratch_dir straight, dir;
  std::vector<std::string> scalar = range;
  scalar.insert(scalar.end(), {"--engine", "scalar"});
  ASSERT_EQ(run_in(straight.path(), binary, scalar).status, 0);

  std::vector<std::string> args = range;
  args.insert(args.end(), {"--engine", first, "--checkpoint", "s.ckp"});
  child_io io = by_name_io(binary);
  {
    process p(dir.path(), by_name_argv(args), io);
    ASSERT_TRUE(wait_while_running(
        p, [&] { return read_file(dir / "out.txt").find("Found factor") != std::string::npos; },
        std::chrono::seconds(120)));
    ASSERT_TRUE(send_when_caught(p, SIGINT));
    const outcome o = p.wait(std::chrono::seconds(120));
    ASSERT_EQ(o.status(), 128 + SIGINT) << read_file(dir / "err.txt");
  }
  const std::string err = read_file(dir / "err.txt");
  EXPECT_NE(err.find("interrupted by SIGINT: every k below "), std::string::npos) << err;
  EXPECT_NE(err.find("; resume with: dmcheck search 31 1 1.2e9 -t 2 --engine " + first),
            std::string::npos)
      << err;
  ASSERT_TRUE(fs::exists(dir / "s.ckp"));

  args = range;
  args.insert(args.end(), {"--engine", second, "--checkpoint", "s.ckp"});
  const run_result resumed = run_in(dir.path(), binary, args);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("dmcheck: resuming search"), std::string::npos) << resumed.err;
  const result_record r = last_record(dir.path());
  EXPECT_EQ(r.engine, second);
  expect_same_work(r, last_record(straight.path()));
  // The find before the stop is logged once.
  const std::string log = read_file(dir / "dm_factors.txt");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(run_in(dir.path(), binary, {"verify", result_log_name}).status, 0);
}

TEST(OpenclSearch, StoppedOnTheDeviceResumesOnTheScalarEngine) {
  SKIP_WITHOUT_DEVICE();
  stop_after_first_find_then_resume("opencl", "scalar");
}

TEST(OpenclSearch, StoppedOnTheScalarEngineResumesOnTheDevice) {
  SKIP_WITHOUT_DEVICE();
  stop_after_first_find_then_resume("scalar", "opencl");
}

#ifdef DMCHECK_OPENCL_FAULT_LOADER
// A device that fails mid-run (a stand-in loader whose clWaitForEvents fails from its 20th
// call) ends the search with status 1, its error and the resume command; the checkpoint holds
// the units whose batches came back, and the scalar engine finishes the range to the record
// of a search that never failed.
TEST(OpenclSearch, DeviceFailingMidRunEndsAsAStopAndResumesOnTheScalarEngine) {
  SKIP_WITHOUT_DEVICE();
  const std::vector<std::string> range{"search", "31", "1", "1.2e9", "-t", "2"};
  scratch_dir straight, dir;
  std::vector<std::string> args = range;
  args.insert(args.end(), {"--engine", "scalar"});
  ASSERT_EQ(run_in(straight.path(), binary, args).status, 0);
  args = range;
  args.insert(args.end(), {"--engine", "opencl", "--checkpoint", "s.ckp"});
  {
    const scoped_environment loader("DMCHECK_OPENCL_LOADER", DMCHECK_OPENCL_FAULT_LOADER);
    const scoped_environment waits("DMCHECK_TEST_OPENCL_WAITS", "20");
    const run_result failed = run_in(dir.path(), binary, args);
    ASSERT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.err.rfind("dmcheck: the device failed: OpenCL device ", 0), 0u) << failed.err;
    EXPECT_NE(failed.err.find(" failed (clWaitForEvents: CL_OUT_OF_RESOURCES): every k below "),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("; resume with: "), std::string::npos) << failed.err;
  }
  EXPECT_FALSE(fs::exists(dir / result_log_name));
  ASSERT_TRUE(fs::exists(dir / "s.ckp"));
  args = range;
  args.insert(args.end(), {"--engine", "scalar", "--checkpoint", "s.ckp"});
  const run_result resumed = run_in(dir.path(), binary, args);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  expect_same_work(last_record(dir.path()), last_record(straight.path()));
}
#endif

TEST(OpenclSearch, DevicesAreListedWithTheDefaultMarked) {
  SKIP_WITHOUT_DEVICE();
  scratch_dir dir;
  const run_result r = run_in(dir.path(), binary, {"devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex line(
      R"(\d+: (GPU|CPU|accelerator|other) .+ \(.+\), driver .+, \d+ compute units, \d+ MiB(, the default)?)");
  std::size_t lines = 0, defaults = 0;
  for (std::size_t at = 0; at < r.out.size(); ++lines) {
    const std::size_t end = r.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string text = r.out.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(text.rfind(std::to_string(lines) + ": ", 0), 0u) << text;
    if (text.ends_with(", the default")) ++defaults;
    at = end + 1;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_EQ(defaults, 1u) << r.out;
}

// Each failure ends the run with status 1 and its reason before any file of the search is
// made or changed: a factor log already there stays as it was, and nothing else appears.
void expect_refused_untouched(const std::vector<std::string>& args, const std::string& reason) {
  SCOPED_TRACE(reason);
  scratch_dir dir;
  write_file(dir / "dm_factors.txt", "an earlier run's finds\n");
  const run_result r = run_in(dir.path(), binary, args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("dmcheck: ", 0), 0u) << r.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"dm_factors.txt"});
  EXPECT_EQ(read_file(dir / "dm_factors.txt"), "an earlier run's finds\n");
}

const std::vector<std::vector<std::string>> runs_of_the_engine{
    {"search", "31", "1", "1e6", "--engine", "opencl"},
    {"--engine", "opencl", std::string(DMCHECK_EXAMPLES) + "/mm31.txt"},
    {"devices"},
};

TEST(OpenclFailuresBeforeWork, NoLoader) {
  const scoped_environment loader("DMCHECK_OPENCL_LOADER", "/nonexistent/libOpenCL.so.1");
  for (const auto& args : runs_of_the_engine) {
    expect_refused_untouched(args, "cannot load the OpenCL loader /nonexistent/libOpenCL.so.1 (");
    expect_refused_untouched(args,
                             "install your GPU's OpenCL driver, or pocl-opencl-icd to run on "
                             "the CPU");
  }  // A candidate list is printed, not tested: it needs no device.
  scratch_dir dir;
  const run_result listed = run_in(
      dir.path(), binary, {"search", "31", "1", "1e5", "--engine", "opencl", "--print-candidates"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const run_result by_scalar = run_in(
      dir.path(), binary, {"search", "31", "1", "1e5", "--engine", "scalar", "--print-candidates"});
  EXPECT_NE(by_scalar.out.find("2*68745*(2^31-1)+1\n"), std::string::npos);
  EXPECT_EQ(listed.out, by_scalar.out);
}

TEST(OpenclFailuresBeforeWork, NoPlatform) {
  if (void* loader = ::dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL)) {
    ::dlclose(loader);
  } else {
    GTEST_SKIP() << "no OpenCL loader (libOpenCL.so.1) to find no platform with";
  }
  scratch_dir vendors;  // an ICD directory without a driver
  const scoped_environment env("OCL_ICD_VENDORS", vendors.path().string());
  for (const auto& args : runs_of_the_engine) {
    expect_refused_untouched(args, "no OpenCL platform is installed: install your GPU's OpenCL");
  }
}

TEST(OpenclFailuresBeforeWork, DeviceOutOfRange) {
  SKIP_WITHOUT_DEVICE();
  expect_refused_untouched({"search", "31", "1", "1e6", "--engine", "opencl", "--device", "4096"},
                           "there is no OpenCL device 4096: this machine has ");
  expect_refused_untouched({"work", "w.txt", "--engine", "opencl", "--device", "4096"},
                           "there is no OpenCL device 4096");
}

}  // namespace
}  // namespace dmcheck::testing
