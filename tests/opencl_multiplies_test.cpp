// The OpenCL engine's count of 32-bit multiplies per squaring (the README's estimate of GPU
// speed rests on it) against a count taken from the kernel's own code: its functions compiled
// on the host at every limb count, each multiply counted as it runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engines/engine_opencl.hpp"

namespace dmcheck {
namespace {

// The counting macros below add to this, and the test zeroes it just before a squaring and reads
// it just after. It has to be declared ahead of the kernel includes, because the macros expand
// inside them, in other namespaces; that is why they spell out ::dmcheck::multiplies.
unsigned long long multiplies = 0;

}  // namespace
}  // namespace dmcheck

// The comma makes count and product one expression, so it fits wherever a multiply does. Widening
// a first keeps all 64 bits of the product; two 32-bit operands multiplied as they are would lose
// the upper half.
#define MUL_WIDE(a, b) (++::dmcheck::multiplies, static_cast<ulong>(a) * (b))
// Only the low 32 bits remain: 0x10000 times 0x10000 gives 0, and still counts as one multiply.
#define MUL_LOW(a, b) (++::dmcheck::multiplies, static_cast<uint>((a) * (b)))
namespace dmcheck::opencl_host::limbs_4 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
// The same source is included once for each width, so LIMBS must be set before each include and
// undefined after it for the next block to give it another value. The namespace keeps the equally
// named functions of the widths apart, and its aliases give OpenCL's uint and ulong their 32 and
// 64 bits.
#define LIMBS 4
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_4
namespace dmcheck::opencl_host::limbs_6 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 6
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_6
namespace dmcheck::opencl_host::limbs_8 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 8
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_8
namespace dmcheck::opencl_host::limbs_10 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 10
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_10
namespace dmcheck::opencl_host::limbs_12 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 12
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_12
namespace dmcheck::opencl_host::limbs_14 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 14
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_14
namespace dmcheck::opencl_host::limbs_16 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 16
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_16
namespace dmcheck::opencl_host::limbs_18 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 18
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_18
namespace dmcheck::opencl_host::limbs_20 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 20
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_20
namespace dmcheck::opencl_host::limbs_22 {
using uint = std::uint32_t;
using ulong = std::uint64_t;
#define LIMBS 22
#include DMCHECK_OPENCL_KERNEL_SOURCE
#undef LIMBS
}  // namespace dmcheck::opencl_host::limbs_22

namespace dmcheck {
namespace {

// The functions of one width behind plain pointers, so that the test can choose the width at run
// time although LIMBS is fixed when the code is compiled.
struct host_kernel {
  // Both the key matched against opencl_limbs(n) and the length in 32-bit words of the arrays
  // handed to the two functions.
  unsigned limbs;
  void (*square)(std::uint32_t*, const std::uint32_t*, std::uint32_t);
  void (*modulus)(std::uint32_t, std::uint64_t, std::uint32_t*);
};

// A new width needs a block above and a row here; without the row the test stops at the first
// exponent that asks for it.
const host_kernel kHostKernels[] = {
    {4, opencl_host::limbs_4::montgomery_square, opencl_host::limbs_4::make_modulus},
    {6, opencl_host::limbs_6::montgomery_square, opencl_host::limbs_6::make_modulus},
    {8, opencl_host::limbs_8::montgomery_square, opencl_host::limbs_8::make_modulus},
    {10, opencl_host::limbs_10::montgomery_square, opencl_host::limbs_10::make_modulus},
    {12, opencl_host::limbs_12::montgomery_square, opencl_host::limbs_12::make_modulus},
    {14, opencl_host::limbs_14::montgomery_square, opencl_host::limbs_14::make_modulus},
    {16, opencl_host::limbs_16::montgomery_square, opencl_host::limbs_16::make_modulus},
    {18, opencl_host::limbs_18::montgomery_square, opencl_host::limbs_18::make_modulus},
    {20, opencl_host::limbs_20::montgomery_square, opencl_host::limbs_20::make_modulus},
    {22, opencl_host::limbs_22::montgomery_square, opencl_host::limbs_22::make_modulus},
};

TEST(OpenclMultiplies, FormulaMatchesTheKernelsCount) {
  for (std::uint32_t n = 2; n <= opencl_max_exponent; ++n) {
    const host_kernel* kernel = nullptr;
    for (const host_kernel& candidate : kHostKernels) {
      if (candidate.limbs == opencl_limbs(n)) kernel = &candidate;
    }
    ASSERT_NE(kernel, nullptr) << "n=" << n << ": no kernel of " << opencl_limbs(n) << " limbs";
    std::vector<std::uint32_t> q(kernel->limbs), x(kernel->limbs, 0);
    // Done before the counter is zeroed, so multiplies spent on setting up the modulus do not
    // count towards the squaring.
    kernel->modulus(n, 0x123456789abcdefULL, q.data());
    x[0] = 2;
    multiplies = 0;
    // Only the number of multiplies is judged here; the squared value is dropped.
    kernel->square(x.data(), q.data(), 1);
    EXPECT_EQ(multiplies, opencl_multiplies_per_squaring(n)) << "n=" << n;
  }
  // Just outside the range on either side, at 1 and at one past the largest exponent, the formula
  // has to answer 0.
  EXPECT_EQ(opencl_multiplies_per_squaring(1), 0u);
  EXPECT_EQ(opencl_multiplies_per_squaring(opencl_max_exponent + 1), 0u);
}

}  // namespace
}  // namespace dmcheck
