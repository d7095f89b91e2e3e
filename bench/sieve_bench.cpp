// The sieve on one thread: its own speed, its fixed cost per call, and the speed of a search
// (sieve + engine) against the sieve limit P, for a few exponents. The range is cut into
// consecutive units as a search's workers cut it, one sieve() call per unit.
//   sieve_bench                  the table for n = 61, 127, 521
//   sieve_bench N K0 UNIT UNITS P... [--no-engine]   one exponent, UNITS units of UNIT k
//   sieve_bench --widths N K0 TOTAL P UNIT...         the sieve alone for several unit widths
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/engine.hpp"
#include "sieve/sieve.hpp"

namespace {

using namespace dmcheck;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct workload {
  std::uint32_t n;
  std::uint64_t k0;
  std::uint64_t unit;   // k per sieve() call
  std::uint64_t units;  // calls
};

struct row {
  double plan_s;
  double sieve_ns_per_k;
  double survive;
  double search_ns_per_k;
  std::uint64_t candidates;
};

// Sieve alone: sum the survivors so nothing is optimised away.
double sieve_alone(const sieve_plan& plan, const workload& w, std::uint64_t* candidates) {
  segment_sieve sieve(plan);
  std::uint64_t count = 0, sum = 0;
  const auto start = clock_type::now();
  for (std::uint64_t i = 0; i < w.units; ++i) {
    const std::uint64_t a = w.k0 + i * w.unit;
    sieve.sieve(a, k_bound{a} + w.unit, [&](const std::uint64_t* k, std::size_t n) {
      count += n;
      for (std::size_t j = 0; j < n; ++j) sum += k[j];
      return true;
    });
  }
  const double s = seconds_since(start);
  *candidates = count + (sum == 1 ? 1 : 0);
  return s;
}

double search(const sieve_plan& plan, const workload& w, batch_tester& tester,
              std::uint64_t* found) {
  segment_sieve sieve(plan);
  std::vector<std::uint8_t> divides(segment_sieve::chunk_size);
  std::uint64_t finds = 0;
  const auto start = clock_type::now();
  for (std::uint64_t i = 0; i < w.units; ++i) {
    const std::uint64_t a = w.k0 + i * w.unit;
    sieve.sieve(a, k_bound{a} + w.unit, [&](const std::uint64_t* k, std::size_t n) {
      tester.test(k, n, divides.data());
      for (std::size_t j = 0; j < n; ++j) finds += divides[j];
      return true;
    });
  }
  const double s = seconds_since(start);
  *found = finds;
  return s;
}

// The sieve alone at one limit for several unit widths over the same stretch of k: time per
// call against width gives the fixed cost per call and the cost per k.
void widths(std::uint32_t n, std::uint64_t k0, std::uint64_t total, std::uint64_t limit,
            const std::vector<std::uint64_t>& unit_widths) {
  const sieve_plan plan(n, limit);
  std::printf("n=%u P=%llu, sieve alone over %llu k from k0=%llu:\n", n,
              static_cast<unsigned long long>(limit), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(k0));
  std::printf("%14s %8s %12s %12s\n", "unit k", "calls", "ms per call", "ns per k");
  for (std::uint64_t unit : unit_widths) {
    const workload w{n, k0, unit, std::max<std::uint64_t>(1, total / unit)};
    std::uint64_t candidates = 0;
    double best = 1e30;
    for (int round = 0; round < 3; ++round)
      best = std::min(best, sieve_alone(plan, w, &candidates));
    std::printf("%14llu %8llu %12.3f %12.3f\n", static_cast<unsigned long long>(unit),
                static_cast<unsigned long long>(w.units), best * 1e3 / static_cast<double>(w.units),
                best * 1e9 / static_cast<double>(w.unit * w.units));
  }
}

row measure(const workload& w, std::uint64_t limit, batch_tester& tester, bool with_engine) {
  row r{};
  const auto start = clock_type::now();
  const sieve_plan plan(w.n, limit);
  r.plan_s = seconds_since(start);
  const double k_total = static_cast<double>(w.unit * w.units);
  r.sieve_ns_per_k = sieve_alone(plan, w, &r.candidates) * 1e9 / k_total;
  r.survive = static_cast<double>(r.candidates) / k_total;
  if (with_engine) {
    std::uint64_t finds = 0;
    r.search_ns_per_k = search(plan, w, tester, &finds) * 1e9 / k_total;
  }
  return r;
}

// Candidates per second of sieve + engine against the engine alone on the same candidates,
// held in memory and tested in the same chunks.
void against_engine(const workload& w, std::uint64_t limit, batch_tester& tester) {
  const sieve_plan plan(w.n, limit);
  segment_sieve sieve(plan);
  std::vector<std::vector<std::uint64_t>> chunks;
  for (std::uint64_t i = 0; i < w.units; ++i) {
    const std::uint64_t a = w.k0 + i * w.unit;
    sieve.sieve(a, k_bound{a} + w.unit, [&](const std::uint64_t* k, std::size_t n) {
      chunks.emplace_back(k, k + n);
      return true;
    });
  }
  std::uint64_t candidates = 0;
  for (const auto& c : chunks) candidates += c.size();
  std::vector<std::uint8_t> divides(segment_sieve::chunk_size);
  // Alternating rounds; the best of each side, since the machine is shared.
  double best_engine = 1e30, best_search = 1e30;
  for (int round = 0; round < 5; ++round) {
    std::uint64_t finds = 0;
    auto start = clock_type::now();
    for (const auto& c : chunks) tester.test(c.data(), c.size(), divides.data());
    const double engine_s = seconds_since(start);
    const double search_s = search(plan, w, tester, &finds);
    best_engine = std::min(best_engine, engine_s);
    best_search = std::min(best_search, search_s);
    std::printf(
        "  n=%u P=%llu round %d: engine alone %.4g cand/s, sieve+engine %.4g cand/s: "
        "ratio %.3f\n",
        w.n, static_cast<unsigned long long>(limit), round + 1,
        static_cast<double>(candidates) / engine_s, static_cast<double>(candidates) / search_s,
        engine_s / search_s);
  }
  std::printf(
      "  n=%u P=%llu best of 5: engine alone %.4g cand/s, sieve+engine %.4g cand/s, "
      "%.4g k/s, %.3f%% survive: ratio %.3f\n",
      w.n, static_cast<unsigned long long>(limit), static_cast<double>(candidates) / best_engine,
      static_cast<double>(candidates) / best_search,
      static_cast<double>(w.unit * w.units) / best_search,
      100.0 * static_cast<double>(candidates) / static_cast<double>(w.unit * w.units),
      best_engine / best_search);
}

void table(const workload& w, const std::vector<std::uint64_t>& limits, bool with_engine) {
  batch_tester tester(engine_name::automatic, w.n);
  std::printf("n=%u engine=%s k0=%llu unit=%llu k x %llu calls\n", w.n, to_string(tester.engine()),
              static_cast<unsigned long long>(w.k0), static_cast<unsigned long long>(w.unit),
              static_cast<unsigned long long>(w.units));
  std::printf("%12s %8s %12s %12s %9s %13s %13s\n", "P", "plan s", "sieve ms/call", "sieve ns/k",
              "survive", "search ns/k", "search Mk/s");
  for (std::uint64_t limit : limits) {
    const row r = measure(w, limit, tester, with_engine);
    std::printf("%12llu %8.3f %12.2f %12.3f %8.3f%% %13.3f %13.1f\n",
                static_cast<unsigned long long>(limit), r.plan_s,
                r.sieve_ns_per_k * static_cast<double>(w.unit) * 1e-6, r.sieve_ns_per_k,
                100 * r.survive, r.search_ns_per_k, with_engine ? 1e3 / r.search_ns_per_k : 0.0);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--widths") {
    // sieve_bench --widths N K0 TOTAL P UNIT...
    std::vector<std::uint64_t> units;
    for (int i = 6; i < argc; ++i) units.push_back(std::strtoull(argv[i], nullptr, 0));
    widths(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
           std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
           std::strtoull(argv[5], nullptr, 0), units);
    return 0;
  }
  if (argc >= 6) {
    const workload w{static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)),
                     std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                     std::strtoull(argv[4], nullptr, 10)};
    std::vector<std::uint64_t> limits;
    bool with_engine = true;
    for (int i = 5; i < argc; ++i) {
      if (std::string(argv[i]) == "--no-engine") {
        with_engine = false;
        continue;
      }
      limits.push_back(std::strtoull(argv[i], nullptr, 0));
    }
    table(w, limits, with_engine);
    return 0;
  }
  std::vector<std::uint64_t> limits;
  for (int b : {16, 18, 19, 20, 21, 22, 23, 24, 26}) limits.push_back(std::uint64_t{1} << b);
  // Units of about two seconds of search on one thread.
  const std::vector<workload> workloads{{61, std::uint64_t{1} << 57, 1000000000, 2},
                                        {127, std::uint64_t{1} << 56, 250000000, 2},
                                        {521, std::uint64_t{1} << 50, 12000000, 2}};
  for (const auto& w : workloads) table(w, limits, true);
  for (const auto& w : workloads) {
    const std::uint64_t u = w.unit;
    widths(w.n, w.k0, 4 * u, default_sieve_limit(w.n), {u / 16, u / 4, u, 4 * u});
  }
  std::printf("sieve + engine against the engine alone on the same candidates, default P:\n");
  for (const auto& w : workloads) {
    batch_tester tester(engine_name::automatic, w.n);
    against_engine(w, default_sieve_limit(w.n), tester);
  }
  return 0;
}
