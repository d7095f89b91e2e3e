// Cost per line of classifying a sieved list's lines at n = 61: the general parser, the
// parser that remembers the lines' common rest after for_each_read has cut the reads, that
// parser cutting the reads itself or given them cut beforehand, and cutting them with the
// per-read work a batch worker does around it (counting lines, collecting k and where its
// digits stand).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "input/list_reader.hpp"
#include "input/term_line.hpp"

namespace {

using namespace dmcheck;

// 64K lines like bench/make_list's: 48-bit multipliers that are 0 or 1 mod 4.
const std::string& sieved_chunk() {
  static const std::string chunk = [] {
    std::mt19937_64 random(1);
    std::string text;
    char line[64];
    for (int i = 0; i < 65536; ++i) {
      std::uint64_t k = ((random() >> 16) & ~std::uint64_t{3}) + (random() & 1);
      if (k == 0) k = 4;
      text.append(line, std::snprintf(line, sizeof line, "2*%llu*(2^61-1)+1\n",
                                      static_cast<unsigned long long>(k)));
    }
    return text;
  }();
  return chunk;
}

void report(benchmark::State& state, std::uint64_t sum) {
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}

void general(benchmark::State& state) {
  const std::string& chunk = sieved_chunk();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for_each_read(chunk, [&](std::string_view read) {
      const classified_line line = classify_line(read);
      sum += line.value.k + line.value.n;
      return true;
    });
  }
  report(state, sum);
}
BENCHMARK(general);

void remembered_rest(benchmark::State& state) {
  const std::string& chunk = sieved_chunk();
  std::uint64_t sum = 0;
  term_line_parser parser;
  for (auto _ : state) {
    for_each_read(chunk, [&](std::string_view read) {
      const classified_line line = parser.classify(read);
      sum += line.value.k + line.value.n;
      return true;
    });
  }
  report(state, sum);
}
BENCHMARK(remembered_rest);

void remembered_rest_cutting_reads(benchmark::State& state) {
  const std::string& chunk = sieved_chunk();
  std::uint64_t sum = 0;
  term_line_parser parser;
  for (auto _ : state) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      std::size_t length;
      const classified_line line = parser.classify_next(rest, length);
      sum += line.value.k + line.value.n;
      rest.remove_prefix(length);
    }
  }
  report(state, sum);
}
BENCHMARK(remembered_rest_cutting_reads);

// The reads cut beforehand: the classifying alone, with no line feed to find.
void remembered_rest_reads_known(benchmark::State& state) {
  const std::string& chunk = sieved_chunk();
  std::vector<std::string_view> reads;
  for_each_read(chunk, [&](std::string_view read) {
    reads.push_back(read);
    return true;
  });
  std::uint64_t sum = 0;
  term_line_parser parser;
  for (auto _ : state) {
    for (const std::string_view read : reads) {
      const classified_line line = parser.classify(read);
      sum += line.value.k + line.value.n;
    }
  }
  report(state, sum);
}
BENCHMARK(remembered_rest_reads_known);

// What a batch worker does for each read of a chunk: cut and classify it, count the line,
// check its kind and exponent, and collect k and where its digits stand.
void remembered_rest_with_bookkeeping(benchmark::State& state) {
  const std::string& chunk = sieved_chunk();
  struct digits_at {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::vector<std::uint64_t> k;
  std::vector<digits_at> k_digits;
  k.reserve(65536);
  k_digits.reserve(65536);
  std::uint64_t lines_done = 0;
  term_line_parser parser;
  for (auto _ : state) {
    k.clear();
    k_digits.clear();
    for (std::string_view rest = chunk; !rest.empty();) {
      std::size_t length;
      const classified_line line = parser.classify_next(rest, length);
      const std::string_view read = rest.substr(0, length);
      rest.remove_prefix(length);
      if (read.back() == '\n') ++lines_done;
      if (line.kind == line_kind::blank) continue;
      if (line.kind == line_kind::malformed || line.value.n != 61) break;
      k.push_back(line.value.k);
      k_digits.push_back({static_cast<std::uint32_t>(line.k_digits.data() - chunk.data()),
                          static_cast<std::uint32_t>(line.k_digits.size())});
    }
    benchmark::DoNotOptimize(k.data());
    benchmark::DoNotOptimize(k_digits.data());
  }
  report(state, lines_done);
}
BENCHMARK(remembered_rest_with_bookkeeping);

}  // namespace

BENCHMARK_MAIN();
