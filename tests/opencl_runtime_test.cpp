// The OpenCL runtime around the kernels: the cache of program binaries, and the failures a
// machine without the loader, without a platform or without the asked-for device gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "device/opencl_devices.hpp"
#include "device/opencl_program.hpp"
#include "engines/engine_opencl.hpp"
#include "opencl_device.hpp"
#include "run_binary.hpp"

namespace dmcheck {
namespace {

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  // With the error_code a directory that does not exist gives an empty range instead of an
  // exception, so the caller sees no files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    // Subdirectories are walked through but not listed, so the tests' counts are of files alone.
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

TEST(OpenclCache, DirectoryFollowsXdgThenHome) {
  {
    // Both variables are pinned in each block, so the outcome does not depend on the environment
    // of whoever runs the tests; the block's end puts the old values back before the next one
    // starts.
    testing::scoped_environment xdg("XDG_CACHE_HOME", "/x/cache");
    testing::scoped_environment home("HOME", "/home/u");
    EXPECT_EQ(opencl_cache_directory(), "/x/cache/dmcheck/opencl");
  }
  {
    // A relative XDG_CACHE_HOME is to be ignored, as the XDG rules say.
    testing::scoped_environment xdg("XDG_CACHE_HOME", "relative");
    // HOME is set here so that the fallback shows: the expected path is built from it, with .cache
    // added.
    testing::scoped_environment home("HOME", "/home/u");
    EXPECT_EQ(opencl_cache_directory(), "/home/u/.cache/dmcheck/opencl");
  }
  {
    // With neither variable set there is nothing to build a path from.
    testing::scoped_environment xdg("XDG_CACHE_HOME", std::nullopt);
    testing::scoped_environment home("HOME", std::nullopt);
    EXPECT_EQ(opencl_cache_directory(), "");
  }
}

TEST(OpenclCache, SecondOpenLoadsTheStoredBinaryAndADamagedOneIsRebuilt) {
  const testing::scratch_dir scratch;
  // Set before any device is opened, so the programs built here go to the scratch directory and
  // the user's own cache is neither read nor changed. Declared after scratch, it is undone before
  // scratch is destroyed.
  testing::scoped_environment xdg("XDG_CACHE_HOME", scratch.path().string());
  const std::filesystem::path cache = scratch / "dmcheck/opencl";
  // Candidates are q = 2k(2^31 - 1) + 1: k = 68745 gives 295257526626031, a known factor of MM31.
  // The first and last are factors and the middle one is not, so the expected hits are the indices
  // 0 and 2, not the multipliers.
  const std::vector<std::uint64_t> ks = {68745, 68746, 20269004};
  const std::vector<std::uint32_t> want_hits = {0, 2};

  testing::opened_device first = testing::open_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(first);
  first.device->prepare(31);
  // The scratch cache started empty, so this program can only have been compiled.
  EXPECT_FALSE(opencl_program_from_cache(*first.device, 31));
  const std::vector<std::filesystem::path> stored = files_in(cache);
  ASSERT_EQ(stored.size(), 1u) << "one program binary in " << cache;
  EXPECT_EQ(stored[0].extension(), ".bin");
  // The hits are checked after every open, since a program that loads could still compute wrongly.
  EXPECT_EQ(first.device->wait(first.device->submit(31, ks, 0, 0)).hits, want_hits);

  // A separate open with the first still alive: what it finds can come from the stored file, and
  // the check below tells that it did.
  testing::opened_device second = testing::open_test_device();
  second.device->prepare(31);
  EXPECT_TRUE(opencl_program_from_cache(*second.device, 31));
  EXPECT_EQ(second.device->wait(second.device->submit(31, ks, 0, 0)).hits, want_hits);

  // A file cut short, then one with its last byte changed, then an empty one: none reaches the
  // driver, the program is compiled again and stored again, for the next open to load.
  const std::string intact = testing::read_file(stored[0]);
  // The second case keeps the file's length, so a check of the size alone would let it through.
  for (const std::string& damaged : {intact.substr(0, intact.size() / 2),
                                     intact.substr(0, intact.size() - 1) + "!", std::string()}) {
    // Written under the same name, so the next open looks the damaged file up where it expects the
    // good one.
    testing::write_file(stored[0], damaged);
    testing::opened_device again = testing::open_test_device();
    again.device->prepare(31);
    EXPECT_FALSE(opencl_program_from_cache(*again.device, 31));
    EXPECT_EQ(again.device->wait(again.device->submit(31, ks, 0, 0)).hits, want_hits);
    // The device above reports a compile whether or not it stored the result; only another open
    // shows that a good file took the damaged one's place.
    testing::opened_device next = testing::open_test_device();
    next.device->prepare(31);
    EXPECT_TRUE(opencl_program_from_cache(*next.device, 31));
    EXPECT_EQ(next.device->wait(next.device->submit(31, ks, 0, 0)).hits, want_hits);
  }
  // Another width is another program, and so another file.
  second.device->prepare(127);
  // 31 lies below the change of limb count at 63/64 and 127 above it, so they need different
  // programs. The total of 2 also shows that the rebuilds replaced the first file and did not add
  // others.
  EXPECT_EQ(files_in(cache).size(), 2u);
}

TEST(OpenclCache, AnUnwritableCacheOnlyCostsTheCompile) {
  const testing::scratch_dir scratch;
  // A file where the cache directory would be: nothing can be stored.
  testing::write_file(scratch / "dmcheck", "not a directory");
  // The cache path becomes dmcheck/opencl under scratch, and its parent is the regular file just
  // written, so the directory cannot be created.
  testing::scoped_environment xdg("XDG_CACHE_HOME", scratch.path().string());
  testing::opened_device opened = testing::open_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(opened);
  const std::vector<std::uint64_t> ks = {884, 885};
  // No prepare comes first: submit has to get the program by itself. 884 gives a factor of MM17,
  // so index 0 is the one hit.
  EXPECT_EQ(opened.device->wait(opened.device->submit(17, ks, 0, 0)).hits,
            (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(opencl_program_from_cache(*opened.device, 17));
}

// Regular-expression text that matches exactly text.
std::string literally(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Death tests take their expected output as a regular expression, and the messages are full of
    // dots and parentheses: "so.1 (" has to become "so\.1 \(" to stand for itself.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// In a child process of its own (a loader already opened keeps its platforms): what
// opening the device gives, as main would print it.
[[noreturn]] void open_and_exit(std::optional<unsigned> index) {
  try {
    // The opened device is dropped at once; only success or the failure matters.
    open_opencl_engine(index);
  } catch (const failure& error) {
    std::fprintf(stderr, "dmcheck: %s\n", error.what());
    // The failure's own status becomes the exit code that EXPECT_EXIT compares.
    std::exit(error.status());
  }
  std::exit(0);
}

TEST(OpenclFailures, NoLoader) {
  // In this style the child runs the test program afresh instead of continuing from a fork, so it
  // does not inherit a loader that an earlier test opened in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::scoped_environment loader("DMCHECK_OPENCL_LOADER", "/nonexistent/libOpenCL.so.1");
  EXPECT_EXIT(open_and_exit(std::nullopt), ::testing::ExitedWithCode(1),
              literally("dmcheck: cannot load the OpenCL loader /nonexistent/libOpenCL.so.1 "
                        "(/nonexistent/libOpenCL.so.1: cannot open shared object file: No such "
                        "file or directory): install your GPU's OpenCL driver, or "
                        "pocl-opencl-icd to run on the CPU\n"));
}

TEST(OpenclFailures, ALibraryThatIsNotTheLoader) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The C library opens, but has no OpenCL in it.
  testing::scoped_environment loader("DMCHECK_OPENCL_LOADER", "libc.so.6");
  EXPECT_EXIT(open_and_exit(std::nullopt), ::testing::ExitedWithCode(1),
              literally("dmcheck: the OpenCL loader libc.so.6 has no clGetPlatformIDs (not "
                        "OpenCL 1.2): install your GPU's OpenCL driver, or pocl-opencl-icd to "
                        "run on the CPU\n"));
}

TEST(OpenclFailures, NoPlatform) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::scratch_dir empty;
  // The ICD loader finds its platforms through the files in this directory, so an empty one leaves
  // it with none although the loader itself works.
  testing::scoped_environment vendors("OCL_ICD_VENDORS", empty.path().string());
  EXPECT_EXIT(open_and_exit(std::nullopt), ::testing::ExitedWithCode(1),
              literally("dmcheck: no OpenCL platform is installed: install your GPU's OpenCL "
                        "driver, or pocl-opencl-icd to run on the CPU (clGetPlatformIDs: "
                        "CL_PLATFORM_NOT_FOUND_KHR)\n"));
}

TEST(OpenclFailures, DeviceIndexOutOfRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<opencl_device_info> devices;
  try {
    // The devices are listed in this process to learn their number, which the expected message
    // needs.
    devices = opencl_devices();
  } catch (const failure& error) {
    GTEST_SKIP() << "no OpenCL platform: " << error.what();
  }
  // Besides having nothing to open, a count of 0 would make count - 1 below wrap round to the
  // largest unsigned value.
  if (devices.empty()) GTEST_SKIP() << "no OpenCL device";
  // Indices start at 0, so the count is itself the first one out of range: with 2 devices, 2 is
  // refused as outside "0 to 1".
  const auto count = static_cast<unsigned>(devices.size());
  EXPECT_EXIT(open_and_exit(count), ::testing::ExitedWithCode(1),
              literally("dmcheck: there is no OpenCL device " + std::to_string(count) +
                        ": this machine has " + std::to_string(count) + " (0 to " +
                        std::to_string(count - 1) + "; dmcheck devices lists them)\n"));
  // The other side of the limit: the last valid index must open.
  EXPECT_EXIT(open_and_exit(count - 1), ::testing::ExitedWithCode(0), "");
}

// The first device, opened as the engine opens it, or nullopt (with the reason) when none.
std::optional<opencl_device> first_device(std::string& why_not) {
  // A failure to list the devices and an empty list end the same way, in nullopt with why_not
  // filled, so that callers have one case to skip on.
  try {
    std::vector<opencl_device> devices = opencl_device_list();
    if (!devices.empty()) return devices.front();
    why_not = "no OpenCL device";
  } catch (const failure& error) {
    why_not = error.what();
  }
  return std::nullopt;
}

TEST(OpenclFailures, ASourceThatDoesNotBuildGivesItsBuildLog) {
  std::string why_not;
  const std::optional<opencl_device> device = first_device(why_not);
  if (!device) GTEST_SKIP() << why_not;
  const opencl_context context = create_opencl_context(*device);
  // The undeclared name doubles as the word looked for in the build log.
  const std::string source = "__kernel void broken(__global uint* out) { out[0] = undeclared; }";
  try {
    build_opencl_program(*device, context, source, "-cl-std=CL1.2", "");
    ADD_FAILURE() << "a source with an undeclared name built";
  } catch (const failure& error) {
    const std::string what = error.what();
    const std::string start = "the OpenCL kernel did not build for device " + device->info.name +
                              " with options '-cl-std=CL1.2' (clBuildProgram: "
                              "CL_BUILD_PROGRAM_FAILURE); its build log:\n";
    // Only the beginning is compared, as the log after it is worded by the device's own compiler.
    EXPECT_EQ(what.substr(0, start.size()), start);
    // The search starts past the fixed text, so the word has to come from the log itself.
    EXPECT_NE(what.find("undeclared", start.size()), std::string::npos) << what;
    EXPECT_EQ(error.status(), exit_failure);
  }
}

TEST(OpenclFailures, ABufferBeyondTheDevicesMemory) {
  std::string why_not;
  const std::optional<opencl_device> device = first_device(why_not);
  if (!device) GTEST_SKIP() << why_not;
  const opencl_context context = create_opencl_context(*device);
  // 2^62 is the 4611686018427387904 of the message, far more than a device can hold.
  const std::size_t bytes = std::size_t{1} << 62;
  try {
    create_opencl_buffer(*device, context, CL_MEM_READ_WRITE, bytes);
    ADD_FAILURE() << "a buffer of 2^62 bytes was allocated";
  } catch (const failure& error) {
    const std::string what = error.what();
    // The expected text stops at "CL_" because drivers differ in the error code they give for such
    // a size.
    const std::string start = "OpenCL device " + device->info.name +
                              " is out of memory for a buffer of 4611686018427387904 bytes "
                              "(clCreateBuffer: CL_";
    EXPECT_EQ(what.substr(0, start.size()), start);
  }
}

#ifdef DMCHECK_OPENCL_FAULT_LOADER
// A device that fails while batches are in flight: the batch whose wait failed and every later
// one fail with the device's error, and so does every later call.
TEST(OpenclFailures, ADeviceFailingMidRunFailsEveryBatchFromThere) {
  // Checked with the usual loader, before it is replaced: a machine without a device skips, while
  // a failure to open through the fault loader below is a test failure.
  DMCHECK_SKIP_WITHOUT_OPENCL(testing::shared_test_device());
  testing::scoped_environment loader("DMCHECK_OPENCL_LOADER", DMCHECK_OPENCL_FAULT_LOADER);
  // One wait is let through and the next one fails. Both variables are set before the open, which
  // picks the loader.
  testing::scoped_environment waits("DMCHECK_TEST_OPENCL_WAITS", "1");
  testing::opened_device opened = testing::open_test_device();
  ASSERT_NE(opened.device, nullptr) << opened.why_not;
  batch_device& device = *opened.device;
  const std::vector<std::uint64_t> ks = {68745, 68746, 20269004};
  // All three are submitted before the first wait, so two batches are still in flight when the
  // device fails.
  const batch_device::ticket first = device.submit(31, ks, 0, 0);
  const batch_device::ticket second = device.submit(31, ks, 0, 0);
  const batch_device::ticket third = device.submit(31, ks, 0, 0);
  // Uses up the one allowed wait; a batch finished before the failure still gives its hits.
  EXPECT_EQ(device.wait(first).hits, (std::vector<std::uint32_t>{0, 2}));
  const std::string message =
      "OpenCL device " + device.description() + " failed (clWaitForEvents: CL_OUT_OF_RESOURCES)";
  // The third must report the same error as the second, whose wait is the one that failed.
  for (const batch_device::ticket batch : {second, third}) {
    try {
      device.wait(batch);
      ADD_FAILURE() << "batch " << batch << " came back from a failed device";
    } catch (const failure& error) {
      EXPECT_EQ(error.what(), message);
      EXPECT_EQ(error.status(), exit_failure);
    }
  }
  try {
    // The failure lasts: a new batch is refused with the first error's message.
    device.submit(31, ks, 0, 0);
    ADD_FAILURE() << "a failed device took a batch";
  } catch (const failure& error) {
    EXPECT_EQ(error.what(), message);
  }
}
#endif

TEST(OpenclDevices, EveryDeviceIsDescribed) {
  std::vector<opencl_device_info> devices;
  try {
    devices = opencl_devices();
  } catch (const failure& error) {
    GTEST_SKIP() << "no OpenCL platform: " << error.what();
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const opencl_device_info& d = devices[i];
    // The index is the position in the list, counted from 0, as in the range that opening a device
    // accepts.
    EXPECT_EQ(d.index, i);
    EXPECT_FALSE(d.platform.empty());
    EXPECT_FALSE(d.name.empty());
    EXPECT_TRUE(d.type == "GPU" || d.type == "CPU" || d.type == "accelerator" || d.type == "other")
        << d.type;
    EXPECT_GT(d.compute_units, 0u);
    EXPECT_GT(d.global_memory_bytes, 0u);
    // No NUL of the driver's strings left in the text.
    EXPECT_EQ(d.name.find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace dmcheck
