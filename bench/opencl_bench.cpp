// Candidates per second of the OpenCL engine on the first OpenCL device (or --device N),
// against the scalar engine on one thread of this CPU, at the searched exponents. The device
// runs batches of its preferred size, two in flight as a search keeps them. The time to get
// each exponent's program (built, or loaded from the binary cache) and that of a first batch
// of one candidate (where a driver may finish its compile) are printed apart.
// Usage: opencl_bench [SECONDS [DEVICE [N...]]] (DEVICE - for the default; N: 61 127 521)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "engines/engine_opencl.hpp"
#include "engines/kernel.hpp"
#include "sieved_multipliers.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dmcheck;
  const double min_seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::optional<unsigned> index;
  if (argc > 2 && std::string(argv[2]) != "-") index = static_cast<unsigned>(std::atoi(argv[2]));
  std::vector<std::uint32_t> exponents;
  for (int i = 3; i < argc; ++i)
    exponents.push_back(static_cast<std::uint32_t>(std::atoi(argv[i])));
  if (exponents.empty()) exponents = {61, 127, 521};
  std::unique_ptr<batch_device> device;
  try {
    device = open_opencl_engine(index);
  } catch (const failure& error) {
    std::fprintf(stderr, "opencl_bench: %s\n", error.what());
    return 1;
  }
  std::printf("device: %s\n", device->description().c_str());
  std::printf("%5s %6s %14s %14s %8s %10s %16s %8s\n", "n", "limbs", "opencl Mk/s", "scalar Mk/s",
              "ratio", "mul/sq", "program s", "1st k s");
  std::uint64_t sink = 0;
  for (std::uint32_t n : exponents) {
    const std::size_t batch = device->preferred_batch();
    const std::vector<std::uint64_t> k = sieved_multipliers(batch, n);
    const auto build_start = clock_type::now();
    device->prepare(n);
    const double build_seconds = seconds_since(build_start);
    const bool cached = opencl_program_from_cache(*device, n);
    const auto first_start = clock_type::now();
    device->wait(device->submit(n, std::span(k).first(1), 20, 0));
    const double first_seconds = seconds_since(first_start);
    std::deque<batch_device::ticket> in_flight;
    std::size_t done = 0;
    const auto start = clock_type::now();
    while (done == 0 || seconds_since(start) < min_seconds) {
      while (in_flight.size() < 2) in_flight.push_back(device->submit(n, k, 20, 0));
      sink += device->wait(in_flight.front()).witnesses.size();
      in_flight.pop_front();
      done += batch;
    }
    const double device_rate = static_cast<double>(done) / seconds_since(start);
    while (!in_flight.empty()) {
      device->wait(in_flight.front());
      in_flight.pop_front();
    }

    const montgomery_kernel& scalar = scalar_kernel();
    const std::size_t chunk = 4096;
    std::vector<std::uint8_t> hits(chunk);
    std::size_t scalar_done = 0;
    const auto scalar_start = clock_type::now();
    while (scalar_done == 0 || seconds_since(scalar_start) < min_seconds) {
      scalar.candidates(n, k.data() + scalar_done % (batch - chunk), chunk, hits.data());
      sink += hits[0];
      scalar_done += chunk;
    }
    const double scalar_rate = static_cast<double>(scalar_done) / seconds_since(scalar_start);
    std::printf("%5u %6u %14.3f %14.3f %8.2f %10u %9.3f %6s %8.3f\n", n, opencl_limbs(n),
                device_rate / 1e6, scalar_rate / 1e6, device_rate / scalar_rate,
                opencl_multiplies_per_squaring(n), build_seconds, cached ? "cached" : "built",
                first_seconds);
    std::fflush(stdout);
  }
  return sink == 0xdeadbeef ? 1 : 0;
}
