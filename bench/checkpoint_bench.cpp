// checkpoint_bench [DIR [COUNT]]: the cost of one checkpoint save in DIR (default: the working
// directory), with its fsyncs of the file and the directory, and of one load; prints the
// minimum, median, 90th percentile and maximum over COUNT saves (default 200).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "records/checkpoint_file.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Sorts the caller's vector in place and reads its front and back, so it needs at least one
// sample; the check on count in main guarantees that.
void print(const char* what, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  // With 200 runs the median is ms[100], the upper of the two middle values, and p90 is ms[180];
  // with one run every index is 0.
  std::printf("%-24s min %.3f  median %.3f  p90 %.3f  max %.3f ms  (%zu runs)\n", what, ms.front(),
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int count = argc > 2 ? std::atoi(argv[2]) : 200;
  // atoi gives 0 for text that is not a number, so such a COUNT ends here too.
  if (count < 1) {
    std::fprintf(stderr, "usage: checkpoint_bench [DIR [COUNT]]\n");
    return 2;
  }
  dmcheck::checkpoint c;
  // The upper bound 2^64 does not fit in 64 bits, so the shift is done in k_bound.
  c.search = {61, 0, dmcheck::k_bound{1} << 64, 1 << 20};
  c.version = "0.1.0";
  c.done_below = 5460000000000;
  c.candidates = 98765432109;
  c.factors = {1, 3, 1123, 5460000};  // a realistic handful
  c.seconds = 86400.5;
  const std::string path =
      dir + "/" + dmcheck::default_checkpoint_name(c.search.n, c.search.k_begin, c.search.k_end);
  try {
    // Held until the try block ends, so it spans every save and load and the final removal.
    const dmcheck::checkpoint_lock lock(path);
    std::vector<double> save_ms;
    std::vector<double> load_ms;
    for (int i = 0; i < count; ++i) {
      // Changing the contents each round means a file left from the previous round would fail the
      // comparison below.
      c.done_below += 4620;
      c.candidates += 1000;
      auto start = clock_type::now();
      dmcheck::save_checkpoint(path, c);
      save_ms.push_back(
          std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
      start = clock_type::now();
      const auto loaded = dmcheck::load_checkpoint(path, c.search);
      load_ms.push_back(
          std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
      // The empty result is tested first, before the dereference. Returning here skips the
      // removal, so the file stays in DIR.
      if (!loaded || !(*loaded == c)) {
        std::fprintf(stderr, "checkpoint_bench: the checkpoint did not read back\n");
        return 1;
      }
    }
    dmcheck::remove_checkpoint(path);
    std::printf("checkpoint of %zu bytes in %s\n", dmcheck::checkpoint_text(c).size(), dir.c_str());
    print("save (with fsyncs)", save_ms);
    print("load", load_ms);
  } catch (const dmcheck::failure& f) {
    std::fprintf(stderr, "checkpoint_bench: %s\n", f.what());
    return 1;
  }
  return 0;
}
