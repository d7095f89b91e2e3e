// The OpenCL engine's results against GMP: whole residues, hits and witnesses at the
// exponents where the kernel's limb count changes, at the extreme multipliers, in batches of
// sizes no work-group size divides, several batches in flight at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engines/engine_opencl.hpp"
#include "engines/kernel.hpp"
#include "opencl_device.hpp"
#include "records/witness.hpp"
#include "residue_oracle.hpp"

namespace dmcheck {
namespace {

using testing::shared_test_device;

// Every n where the limb count changes (63/64, 127/128, ... 575/576) and its neighbours, the
// searched exponents, and the ends of the range.
std::vector<std::uint32_t> boundary_exponents() {
  std::vector<std::uint32_t> out = {2, 3, 13, 17, 31, 61, 89, 521, 607, 638, 639};
  for (std::uint32_t top = 63; top < opencl_max_exponent; top += 64) {
    for (std::uint32_t n : {top - 1, top, top + 1, top + 2}) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The extreme multipliers first, then random ones of every bit length: count in all.
std::vector<std::uint64_t> multipliers(std::mt19937_64& rng, std::size_t count) {
  std::vector<std::uint64_t> ks = {0,           1,          2,           3,
                                   0xffffffffu, 1ULL << 32, 0x100000001, (1ULL << 63) - 1,
                                   1ULL << 63,  ~0ULL - 1,  ~0ULL};
  while (ks.size() < count) ks.push_back(rng() >> (rng() % 64));
  ks.resize(count);
  return ks;
}

TEST(OpenclEngine, LimbsAreTwiceTheScalarWords) {
  auto& opened = shared_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(opened);
  for (std::uint32_t n : boundary_exponents()) {
    EXPECT_EQ(opencl_limbs(n), 2 * residue_words(n)) << "n=" << n;
    EXPECT_EQ(opened.device->montgomery_bits(n), 64 * residue_words(n)) << "n=" << n;
  }
  EXPECT_EQ(opened.device->max_exponent(), 639u);
}

// opencl_residues against GMP at every exponent of boundary_exponents.
void expect_residues_match_gmp(batch_device& device, std::mt19937_64& rng) {
  for (std::uint32_t n : boundary_exponents()) {
    const std::vector<std::uint64_t> ks = multipliers(rng, 37);
    const std::size_t words = residue_words(n);
    std::vector<std::uint64_t> got(ks.size() * words, 0x5a5a5a5a5a5a5a5aULL);
    opencl_residues(device, n, ks, got.data());
    int mismatches = 0;
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const std::vector<std::uint64_t> want =
          testing::montgomery_residue(n, ks[i], device.montgomery_bits(n));
      const std::vector<std::uint64_t> have(got.begin() + i * words, got.begin() + (i + 1) * words);
      if (have != want && ++mismatches <= 3) {
        ADD_FAILURE() << "n=" << n << " k=" << ks[i] << ": residue differs from GMP's";
      }
    }
  }
}

TEST(OpenclEngine, WholeResiduesMatchGmpAtEveryLimbBoundary) {
  auto& opened = shared_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(opened);
  std::mt19937_64 rng(0x0c1);
  expect_residues_match_gmp(*opened.device, rng);
}

// The form a GPU runs, one candidate a work-item (PoCL's CPU device runs several, in vector
// types), and a batch size between the vector widths.
TEST(OpenclEngine, OneLaneFormMatchesGmp) {
  testing::scoped_environment lanes("DMCHECK_OPENCL_LANES", "1");
  testing::opened_device opened = testing::open_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(opened);
  std::mt19937_64 rng(0x0c4);
  expect_residues_match_gmp(*opened.device, rng);
  std::vector<std::uint64_t> ks = multipliers(rng, 11);
  ks[5] = 68745;
  const device_batch_result got = opened.device->wait(opened.device->submit(31, ks, 0, 0));
  EXPECT_EQ(got.hits, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(got.witnesses.size(), ks.size());
}

TEST(OpenclEngine, LaneCountOtherThanAPowerOfTwoUpTo16IsRefused) {
  testing::scoped_environment lanes("DMCHECK_OPENCL_LANES", "3");
  testing::opened_device opened = testing::open_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(opened);
  try {
    opened.device->prepare(61);
    ADD_FAILURE() << "DMCHECK_OPENCL_LANES=3 was taken";
  } catch (const failure& error) {
    EXPECT_STREQ(error.what(), "DMCHECK_OPENCL_LANES is '3', not 1, 2, 4, 8 or 16");
  }
}

// scan's hit bytes and low words, and a search batch's hits and witnesses, for one batch.
// Returns the batch's hits.
std::vector<std::uint32_t> expect_batch_matches_gmp(batch_device& device, std::uint32_t n,
                                                    const std::vector<std::uint64_t>& ks,
                                                    unsigned bits, std::uint64_t key) {
  const std::vector<std::uint64_t> low =
      testing::reference_low_words(n, ks, device.montgomery_bits(n));
  std::vector<std::uint32_t> want_hits;
  std::vector<device_batch_result::witness_word> want_witnesses;
  for (std::size_t i = 0; i < ks.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    // x = 2 exactly: the low word is 2 and, as GMP tells, the rest 0.
    if (low[i] == 2 && testing::montgomery_residue(n, ks[i], device.montgomery_bits(n)) == [&] {
          std::vector<std::uint64_t> two(residue_words(n), 0);
          two[0] = 2;
          return two;
        }()) {
      want_hits.push_back(index);
    }
    if (is_witness(low[i], bits, key)) want_witnesses.push_back({index, low[i]});
  }
  const device_batch_result got = device.wait(device.submit(n, ks, bits, key));
  EXPECT_EQ(got.hits, want_hits) << "n=" << n << " batch of " << ks.size();
  EXPECT_EQ(got.witnesses.size(), want_witnesses.size()) << "n=" << n << " bits=" << bits;
  if (got.witnesses.size() != want_witnesses.size()) return got.hits;
  for (std::size_t i = 0; i < want_witnesses.size(); ++i) {
    EXPECT_EQ(got.witnesses[i].index, want_witnesses[i].index) << "n=" << n << " witness " << i;
    EXPECT_EQ(got.witnesses[i].x64, want_witnesses[i].x64) << "n=" << n << " witness " << i;
  }
  std::vector<std::uint8_t> hit(ks.size() + 1, 0xa5);
  std::vector<std::uint64_t> words(ks.size() + 1, 0x5a5a5a5a5a5a5a5aULL);
  device.scan(n, ks, hit.data(), words.data());
  for (std::size_t i = 0; i < ks.size(); ++i) {
    const bool want_hit = std::binary_search(want_hits.begin(), want_hits.end(), i);
    EXPECT_EQ(hit[i], want_hit ? 1 : 0) << "n=" << n << " k=" << ks[i];
    EXPECT_EQ(words[i], low[i]) << "n=" << n << " k=" << ks[i];
  }
  EXPECT_EQ(hit[ks.size()], 0xa5) << "scan wrote past the batch";
  EXPECT_EQ(words[ks.size()], 0x5a5a5a5a5a5a5a5aULL) << "scan wrote past the batch";
  return got.hits;
}

TEST(OpenclEngine, HitsAndWitnessesMatchGmp) {
  auto& opened = shared_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(opened);
  std::mt19937_64 rng(0x0c2);
  struct known {
    std::uint32_t n;
    std::uint64_t k;
  };
  // Known factors of MM13, MM17, MM19 and MM31, each somewhere inside a batch.
  const known factors[] = {{13, 20644229}, {17, 884}, {19, 60}, {31, 68745}, {31, 20269004}};
  const std::size_t sizes[] = {1, 63, 65, 129, 1000};
  const unsigned bits[] = {0, 2, 5};
  std::size_t turn = 0;
  for (const known& factor : factors) {
    std::vector<std::uint64_t> ks = multipliers(rng, sizes[turn % std::size(sizes)]);
    ks[ks.size() / 2] = factor.k;
    const std::vector<std::uint32_t> hits = expect_batch_matches_gmp(
        *opened.device, factor.n, ks, bits[turn % std::size(bits)], turn * 0x9e3779b97f4a7c15ULL);
    EXPECT_TRUE(std::binary_search(hits.begin(), hits.end(), ks.size() / 2))
        << "the factor n=" << factor.n << " k=" << factor.k << " is not a hit";
    ++turn;
  }
  for (std::uint32_t n : boundary_exponents()) {
    if (n > 200 && n % 64 != 63 && n != 521) continue;  // the wide ones cost GMP most
    expect_batch_matches_gmp(*opened.device, n, multipliers(rng, sizes[turn % std::size(sizes)]),
                             bits[turn % std::size(bits)], rng());
    ++turn;
  }
}

TEST(OpenclEngine, KnownFactorsAreHits) {
  auto& opened = shared_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(opened);
  // k = 0 (q = 1, x = 0) beside them: never a hit.
  const std::vector<std::uint64_t> ks = {0, 68745, 20269004, 68746};
  const device_batch_result got = opened.device->wait(opened.device->submit(31, ks, 0, 0));
  EXPECT_EQ(got.hits, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_EQ(got.witnesses.size(), ks.size());
  EXPECT_EQ(got.witnesses[0].x64, 0u);
  EXPECT_EQ(got.witnesses[1].x64, 2u);
  EXPECT_EQ(got.witnesses[2].x64, 2u);
}

TEST(OpenclEngine, SeveralBatchesInFlightComeBackInOrder) {
  auto& opened = shared_test_device();
  DMCHECK_SKIP_WITHOUT_OPENCL(opened);
  batch_device& device = *opened.device;
  std::mt19937_64 rng(0x0c3);
  struct batch {
    std::uint32_t n;
    std::vector<std::uint64_t> ks;
    batch_device::ticket ticket = 0;
  };
  // Different exponents (and so kernels) and sizes in flight together, one of them empty.
  std::vector<batch> batches = {{61, multipliers(rng, 5000)},
                                {127, multipliers(rng, 777)},
                                {61, {}},
                                {13, multipliers(rng, 3)},
                                {89, multipliers(rng, 4097)}};
  batches[3].ks[1] = 20644229;
  for (batch& b : batches) b.ticket = device.submit(b.n, b.ks, 0, 0);
  for (const batch& b : batches) {
    const device_batch_result got = device.wait(b.ticket);
    const std::vector<std::uint64_t> low =
        testing::reference_low_words(b.n, b.ks, device.montgomery_bits(b.n));
    ASSERT_EQ(got.witnesses.size(), b.ks.size()) << "n=" << b.n;
    std::vector<std::uint32_t> want_hits;
    for (std::size_t i = 0; i < b.ks.size(); ++i) {
      EXPECT_EQ(got.witnesses[i].index, i);
      EXPECT_EQ(got.witnesses[i].x64, low[i]) << "n=" << b.n << " k=" << b.ks[i];
      if (low[i] == 2) want_hits.push_back(static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(got.hits, want_hits) << "n=" << b.n;
  }
}

}  // namespace
}  // namespace dmcheck
