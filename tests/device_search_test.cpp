// The search's pipeline with a device engine, on a device made of the scalar kernel
// (cpu_batch_device.hpp), so that it runs without an OpenCL platform: the same search as the
// scalar engine's (candidates, factors, witnesses), the known factors found and confirmed by
// GMP, stops and device failures that keep exactly the units whose batches came back, and
// resumes on either engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.hpp"
#include "cpu_batch_device.hpp"
#include "divides_oracle.hpp"
#include "modes/list_mode.hpp"
#include "modes/search_mode.hpp"
#include "modes/verify.hpp"
#include "records/checkpoint_file.hpp"
#include "records/factor_log.hpp"
#include "records/result_record.hpp"
#include "same_search.hpp"

namespace dmcheck {
namespace {

using testing::cpu_batch_device;
using testing::divides_by_definition;
using testing::expect_same_work;

// Each test in a directory of its own: the searches write their logs where they run.
class DeviceSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dmcheck_device_search_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, previous_;
};

std::string resume_from(const void*, std::uint64_t k) {
  return "from k = " + std::to_string(k);
}

search_settings settings_of(std::uint32_t n, std::uint64_t k_begin, k_bound k_end,
                            engine_name engine, batch_device* device) {
  search_settings s;
  s.n = n;
  s.k_begin = k_begin;
  s.k_end = k_end;
  s.sieve_limit = default_sieve_limit(n);
  s.engine = engine;
  s.device = device;
  s.threads = 2;
  s.quiet = true;
  s.version = "device test";
  s.names.user = "alice";  // witnesses under a key: the device selects with it
  s.resume_command = resume_from;
  return s;
}

struct outcome {
  int status = -1;
  std::string message;
};

outcome run(const search_settings& settings, std::atomic<int>& stop) {
  run_progress progress;
  outcome o;
  try {
    o.status = search_range(settings, stop, progress);
  } catch (const failure& error) {
    o.status = error.status();
    o.message = error.what();
  }
  return o;
}

outcome run(const search_settings& settings) {
  std::atomic<int> stop{0};
  return run(settings, stop);
}

// The last record of the result log here.
result_record last_record() {
  std::ifstream in(result_log_name);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  std::string reason;
  const std::optional<result_record> r = parse_result_record(last, reason);
  EXPECT_TRUE(r.has_value()) << reason << ": " << last;
  return r.value_or(result_record{});
}

int verify_here() {
  std::FILE* sink = std::tmpfile();
  const int status = verify_records({result_log_name}, sink);
  std::fclose(sink);
  return status;
}

struct search_case {
  std::uint32_t n;
  std::uint64_t k_begin;
  std::uint64_t k_end;
  std::vector<std::uint64_t> known;  // factors of MM(n) in the range, from the literature
};

// Small batches: many of them, pieces of units gathered together, and a range from k = 0.
TEST_F(DeviceSearch, FindsWhatTheScalarEngineFindsAndBothRecordsVerify) {
  const search_case cases[] = {
      {13, 20640000, 20650000, {20644229}},
      {17, 0, 1000000, {884, 245273}},
      {19, 1, 6000000, {60, 5480769}},
      {31, 1, 300000000, {68745, 20269004}},
      {61, 0, 3000000, {}},
      {127, 1, 2000000, {}},
      {521, 1, 100000, {}},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    std::filesystem::remove(result_log_name);
    cpu_batch_device device(1 << 14);
    ASSERT_EQ(run(settings_of(c.n, c.k_begin, c.k_end, engine_name::scalar, nullptr)).status, 0);
    const result_record scalar = last_record();
    const outcome o = run(settings_of(c.n, c.k_begin, c.k_end, engine_name::opencl, &device));
    ASSERT_EQ(o.status, 0) << o.message;
    const result_record on_device = last_record();
    EXPECT_EQ(on_device.engine, "opencl");
    EXPECT_EQ(on_device.device, device.description());
    EXPECT_EQ(scalar.device, "");
    expect_same_work(on_device, scalar);
    for (std::uint64_t k : c.known) {
      EXPECT_TRUE(std::binary_search(on_device.factors.begin(), on_device.factors.end(), k)) << k;
    }
    for (std::uint64_t k : on_device.factors) EXPECT_TRUE(divides_by_definition(c.n, k)) << k;
    EXPECT_EQ(verify_here(), exit_complete);
    // Every batch is full but a unit's last piece or the run's last gathering.
    const std::vector<std::size_t> sizes = device.batch_sizes();
    for (std::size_t size : sizes) EXPECT_LE(size, std::size_t{1} << 14);
  }
}

// The checkpoint a stop leaves holds whole units only: resumed on the scalar engine it gives
// the record of a search that never stopped.
TEST_F(DeviceSearch, StoppedAtABatchResumesOnTheScalarEngineToTheSameRecord) {
  const std::uint32_t n = 31;
  const std::uint64_t k_end = 1200000000;
  ASSERT_EQ(run(settings_of(n, 1, k_end, engine_name::scalar, nullptr)).status, 0);
  const result_record straight = last_record();
  std::filesystem::remove(result_log_name);

  cpu_batch_device device(1 << 16);
  std::atomic<int> stop{0};
  device.signal_at = 400;  // the sign: that batch reached the device (of 714)
  device.on_signal = [&] { stop = SIGINT; };
  search_settings on_device = settings_of(n, 1, k_end, engine_name::opencl, &device);
  on_device.checkpoint_path = "search.ckp";
  const outcome stopped = run(on_device, stop);
  ASSERT_EQ(stopped.status, 128 + SIGINT) << stopped.message;
  EXPECT_NE(stopped.message.find("interrupted by SIGINT"), std::string::npos) << stopped.message;
  EXPECT_NE(stopped.message.find("resume with: from k = "), std::string::npos) << stopped.message;
  const std::optional<checkpoint> kept =
      load_checkpoint("search.ckp", {n, 1, k_end, on_device.sieve_limit});
  ASSERT_TRUE(kept.has_value());
  EXPECT_GT(kept->done_below, k_bound{1});  // some units were done before the stop
  EXPECT_LT(kept->done_below, k_bound{k_end});

  search_settings on_cpu = on_device;
  on_cpu.engine = engine_name::scalar;
  on_cpu.device = nullptr;
  const outcome resumed = run(on_cpu);
  ASSERT_EQ(resumed.status, 0) << resumed.message;
  const result_record r = last_record();
  EXPECT_EQ(r.engine, "scalar");
  expect_same_work(r, straight);
  EXPECT_FALSE(std::filesystem::exists("search.ckp"));
}

// A scalar search stopped once its progress moved (the sign) resumes on the device.
TEST_F(DeviceSearch, ScalarSearchStoppedResumesOnTheDeviceToTheSameRecord) {
  const std::uint32_t n = 31;
  const std::uint64_t k_end = 1200000000;
  ASSERT_EQ(run(settings_of(n, 1, k_end, engine_name::scalar, nullptr)).status, 0);
  const result_record straight = last_record();
  std::filesystem::remove(result_log_name);

  search_settings on_cpu = settings_of(n, 1, k_end, engine_name::scalar, nullptr);
  on_cpu.checkpoint_path = "search.ckp";
  on_cpu.threads = 1;
  std::atomic<int> stop{0};
  run_progress progress;
  outcome stopped;
  std::atomic<bool> ended{false};
  std::thread search([&] {
    try {
      stopped.status = search_range(on_cpu, stop, progress);
    } catch (const failure& error) {
      stopped.status = error.status();
      stopped.message = error.what();
    }
    ended = true;
  });
  // Two thirds of the range passed the sieve: some units are done.
  while (!ended && progress.work_done.load() < k_end / 3 * 2) std::this_thread::yield();
  stop = SIGTERM;
  search.join();
  ASSERT_EQ(stopped.status, 128 + SIGTERM) << stopped.message;
  const std::optional<checkpoint> kept =
      load_checkpoint("search.ckp", {n, 1, k_end, on_cpu.sieve_limit});
  ASSERT_TRUE(kept.has_value());
  EXPECT_GT(kept->done_below, k_bound{1});

  cpu_batch_device device(1 << 16);
  search_settings on_device = on_cpu;
  on_device.engine = engine_name::opencl;
  on_device.device = &device;
  on_device.threads = 2;
  const outcome resumed = run(on_device);
  ASSERT_EQ(resumed.status, 0) << resumed.message;
  const result_record r = last_record();
  EXPECT_EQ(r.engine, "opencl");
  expect_same_work(r, straight);
  EXPECT_EQ(verify_here(), exit_complete);
}

// A device lost mid-run ends the search as a stop does, with status 1, the device's own words
// and the resume command; the batches in flight are not counted, so the resumed search
// (on the scalar engine) gives the straight record.
TEST_F(DeviceSearch, DeviceLostMidRunKeepsTheCheckpointOfTheUnitsThatCameBack) {
  const std::uint32_t n = 31;
  struct failure_case {
    std::uint64_t k_end;
    std::size_t max_batch;
    std::uint64_t fail_at;
    bool some_done;  // units before the failure came back whole
    unsigned threads;
  };
  // On one thread, [1, 3e8) is two units of some 5.8e6 candidates each: with batches larger
  // than that, each unit is one batch, sent once its sieve is done, and the second unit's
  // fails while it waits, not while it sieves.
  const failure_case cases[] = {{1200000000, 1 << 16, 1, false, 2},
                                {1200000000, 1 << 16, 2, false, 2},
                                {1200000000, 1 << 16, 400, true, 2},
                                {300000000, 1 << 23, 2, true, 1}};
  std::map<std::uint64_t, result_record> straight;
  for (const failure_case& c : cases) {
    SCOPED_TRACE("batch " + std::to_string(c.fail_at) + " of " + std::to_string(c.max_batch));
    std::filesystem::remove("search.ckp");
    std::filesystem::remove(result_log_name);
    if (!straight.contains(c.k_end)) {
      ASSERT_EQ(run(settings_of(n, 1, c.k_end, engine_name::scalar, nullptr)).status, 0);
      straight[c.k_end] = last_record();
      std::filesystem::remove(result_log_name);
    }
    cpu_batch_device device(c.max_batch);
    device.fail_at = c.fail_at;
    search_settings on_device = settings_of(n, 1, c.k_end, engine_name::opencl, &device);
    on_device.checkpoint_path = "search.ckp";
    on_device.threads = c.threads;
    const outcome failed = run(on_device);
    ASSERT_EQ(failed.status, exit_failure) << failed.message;
    EXPECT_EQ(failed.message.rfind("the device failed: cpu test device (test platform): device "
                                   "lost: every k below ",
                                   0),
              0u)
        << failed.message;
    EXPECT_NE(failed.message.find("; resume with: from k = "), std::string::npos) << failed.message;
    EXPECT_FALSE(std::filesystem::exists(result_log_name));
    const std::optional<checkpoint> kept =
        load_checkpoint("search.ckp", {n, 1, c.k_end, on_device.sieve_limit});
    ASSERT_TRUE(kept.has_value());
    EXPECT_LT(kept->done_below, k_bound{c.k_end});
    if (c.some_done) {
      EXPECT_GT(kept->done_below, k_bound{1});
    }

    search_settings on_cpu = on_device;
    on_cpu.engine = engine_name::scalar;
    on_cpu.device = nullptr;
    const outcome resumed = run(on_cpu);
    ASSERT_EQ(resumed.status, 0) << resumed.message;
    expect_same_work(last_record(), straight[c.k_end]);
  }
}

// A device that gives wrong residues is refused before any file is made.
TEST_F(DeviceSearch, DeviceThatFailsItsStartUpCheckTouchesNoFile) {
  cpu_batch_device device(1 << 16);
  device.wrong_scans = true;
  search_settings s = settings_of(61, 1, 100000000, engine_name::opencl, &device);
  s.checkpoint_path = "search.ckp";
  const outcome o = run(s);
  EXPECT_EQ(o.status, exit_failure);
  EXPECT_EQ(o.message,
            "cpu test device (test platform) failed its start-up check: x for k = 1 at n = 61 is "
            "not GMP's");
  EXPECT_TRUE(std::filesystem::is_empty("."));
  EXPECT_TRUE(device.batch_sizes().empty());
}

// A list on a device is checked as a search is: a device whose residues are not the reference
// engine's stops the run before any term, where it would have missed the factor of MM31.
TEST_F(DeviceSearch, ListOnADeviceThatFailsItsStartUpCheckLogsNothing) {
  {
    std::ofstream list("mm31.txt");
    list << "2*1*(2^31-1)+1\n2*68745*(2^31-1)+1\n2*68746*(2^31-1)+1\n";
  }
  for (const bool wrong : {false, true}) {
    SCOPED_TRACE(wrong ? "wrong residues" : "right residues");
    std::filesystem::remove(factor_log_name);
    cpu_batch_device device(1 << 16);
    device.wrong_scans = wrong;
    run_settings settings;
    settings.engine = engine_name::opencl;
    settings.device = &device;
    settings.quiet = true;
    settings.list_path = "mm31.txt";
    std::atomic<int> stop{0};
    run_progress progress;
    outcome o;
    try {
      o.status = check_list(settings, stop, progress);
    } catch (const failure& error) {
      o.status = error.status();
      o.message = error.what();
    }
    if (wrong) {
      EXPECT_EQ(o.status, exit_failure);
      EXPECT_EQ(o.message,
                "cpu test device (test platform) failed its start-up check: x for k = 1 at n = 31 "
                "is not GMP's");
      EXPECT_FALSE(std::filesystem::exists(factor_log_name));
    } else {
      EXPECT_EQ(o.status, 0) << o.message;
      std::ifstream log(factor_log_name);
      std::string line;
      ASSERT_TRUE(std::getline(log, line));
      EXPECT_NE(line.find("68745"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace dmcheck
