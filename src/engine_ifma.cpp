// Placeholder: replaced by the real ifma kernel. Serves no exponent, so dispatch never picks it.
#include "kernel.hpp"

namespace dmcheck {
namespace {
unsigned no_bits(std::uint32_t) { return 0; }
void no_residues(std::uint32_t, const std::uint64_t*, std::size_t, std::uint64_t*) {}
void no_candidates(std::uint32_t, const std::uint64_t*, std::size_t, std::uint8_t*) {}
}  // namespace

const montgomery_kernel& ifma_kernel() {
  static const montgomery_kernel kernel{"ifma", 0, no_bits, no_residues, no_candidates};
  return kernel;
}
}  // namespace dmcheck
