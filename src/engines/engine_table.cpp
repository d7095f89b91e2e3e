#include "engines/engine_table.hpp"

#include <algorithm>
#include <iterator>

#include "common/cpu_features.hpp"
#include "common/tuning.hpp"
#include "engines/kernel.hpp"

namespace dmcheck {
namespace {

// The kernels' widths as their files define them, restated here for computers that cannot
// run them (verify runs anywhere); tests/engine_width_test.cpp holds each runnable kernel to
// them. Scalar: L = ceil((n+65)/64) limbs of 64 bits, up to 11 limbs. IFMA: L = ceil((n+67)/52)
// limbs of 52 bits, at least 3, up to 26. AVX2: the fewest L >= 2 digits of avx2_digit_bits[L]
// bits with L * bits >= n + 67 (the widest digits whose squaring stays exact in doubles), up to
// the scalar engine's exponents.
constexpr std::uint32_t scalar_max_exponent = 64 * 11 - 65;
constexpr std::uint32_t ifma_max_exponent = 52 * 26 - 67;
constexpr std::uint32_t avx2_max_exponent = scalar_max_exponent;
constexpr unsigned avx2_digit_bits[] = {0,  0,  50, 49, 49, 49, 48, 48, 48,
                                        48, 48, 47, 47, 47, 47, 47, 47};

constexpr unsigned scalar_bits(std::uint32_t n) {
  return 64 * ((n + 65 + 63) / 64);
}

constexpr unsigned ifma_bits(std::uint32_t n) {
  return 52 * std::max(3u, (n + 67 + 51) / 52);
}

constexpr unsigned avx2_bits(std::uint32_t n) {
  unsigned limbs = 2;
  while (limbs + 1 < std::size(avx2_digit_bits) && avx2_digit_bits[limbs] * limbs < n + 67) {
    ++limbs;
  }
  return avx2_digit_bits[limbs] * limbs;
}
static_assert(avx2_bits(avx2_max_exponent) >= avx2_max_exponent + 67);

// q < 2^(n+65) and 2^(2^n) >= 2^(n+65) from n = 7 on: below, x at width 0 can be the same
// power of 2 for every q of a range, so the reference engine's witnesses there are of the
// scalar engine's width.
constexpr std::uint32_t reference_plain_from = 7;

constexpr unsigned reference_bits(std::uint32_t n) {
  return n < reference_plain_from ? scalar_bits(n) : 0;
}

constexpr isa_set ifma_needs =
    isa_avx512f | isa_avx512dq | isa_avx512bw | isa_avx512vl | isa_avx512ifma;

constexpr engine_entry table[] = {
    {.name = engine_name::automatic, .text = "auto", .note = "default"},
    {.name = engine_name::reference,
     .text = "reference",
     .note = "plain GMP, the double-check",
     .max_exponent = 0xffffffffu,
     .record_bits = reference_bits},
    {.name = engine_name::scalar,
     .text = "scalar",
     .min_exponent = 1,
     .max_exponent = scalar_max_exponent,
     .record_bits = scalar_bits,
     .auto_place = 3,
#if defined(__x86_64__)
     .variants = {{isa_bmi2 | isa_adx, scalar_mulx_kernel}, {0, scalar_portable_kernel}}},
#else
     .variants = {{0, scalar_portable_kernel}}},
#endif
    {.name = engine_name::avx2,
     .text = "avx2",
     .note = "AVX2 and FMA",
     .needs = isa_avx2 | isa_fma,
     .min_exponent = 1,
     .max_exponent = avx2_max_exponent,
     .record_bits = avx2_bits,
     .auto_place = 2,
     .auto_exponents = tuning::avx2_auto_exponents,
#if defined(__x86_64__)
     .variants = {{0, avx2_kernel}}},
#else
    },
#endif
    {.name = engine_name::ifma,
     .text = "ifma",
     .note = "AVX-512 IFMA",
     .needs = ifma_needs,
     .min_exponent = 1,
     .max_exponent = ifma_max_exponent,
     .record_bits = ifma_bits,
     .auto_place = 1,
#if defined(__x86_64__)
     .variants = {{0, ifma_kernel}}},
#else
    },
#endif
    // The device's limbs are the scalar engine's words cut in halves (2W limbs of 32 bits), so
    // R and every witness, record and checkpoint are the scalar engine's: a search moves
    // between the two. The kernel contract starts at n = 2 (k = 0 aside, q > 2^(n+1) - 1).
    {.name = engine_name::opencl,
     .text = "opencl",
     .note = "a GPU or other OpenCL device",
     .min_exponent = 2,
     .max_exponent = scalar_max_exponent,
     .record_bits = scalar_bits,
     .on_device = true},
};

bool has(isa_set available, isa_set needs) {
  return (available & needs) == needs;
}

bool auto_takes(const engine_entry& entry, std::uint32_t n) {
  if (entry.auto_place == 0) return false;
  if (entry.auto_exponents.empty()) return true;
  for (std::size_t i = 0; i + 1 < entry.auto_exponents.size(); i += 2) {
    if (n >= entry.auto_exponents[i] && n <= entry.auto_exponents[i + 1]) return true;
  }
  return false;
}

bool serves_with(isa_set available, const engine_entry& entry, std::uint32_t n) {
  return n >= entry.min_exponent && n <= entry.max_exponent &&
         (entry.on_device || kernel_accessor_with(available, entry.name) != nullptr);
}

}  // namespace

std::span<const engine_entry> engine_table() {
  return table;
}

// Every enumerator has an entry (tests/engine_table_test.cpp checks); auto's, which has
// neither kernel nor width, stands for anything else.
const engine_entry& entry_of(engine_name engine) {
  for (const engine_entry& entry : table) {
    if (entry.name == engine) return entry;
  }
  return table[0];
}

// cpu_features tells the AVX-512 sets, BMI2 with ADX, and AVX2 with FMA, only as the groups its
// kernels need.
isa_set isa_here() {
  isa_set available = 0;
  if (cpu_supports_ifma_kernel()) available |= ifma_needs;
  if (cpu_supports_mulx_kernel()) available |= isa_bmi2 | isa_adx;
  if (cpu_supports_avx2_fma()) available |= isa_avx2 | isa_fma;
  return available;
}

bool engine_runs_with(isa_set available, engine_name engine) {
  return has(available, entry_of(engine).needs);
}

kernel_accessor kernel_accessor_with(isa_set available, engine_name engine) {
  const engine_entry& entry = entry_of(engine);
  if (!has(available, entry.needs)) return nullptr;
  for (const kernel_variant& variant : entry.variants) {
    if (variant.kernel != nullptr && has(available, variant.needs)) return variant.kernel;
  }
  return nullptr;
}

engine_name engine_serving_with(isa_set available, engine_name requested, std::uint32_t n) {
  if (n < 2 || requested == engine_name::reference) return engine_name::reference;
  if (requested != engine_name::automatic) {
    return serves_with(available, entry_of(requested), n) ? requested : engine_name::reference;
  }
  const engine_entry* chosen = nullptr;
  for (const engine_entry& entry : table) {
    if (!auto_takes(entry, n) || !serves_with(available, entry, n)) continue;
    if (chosen == nullptr || entry.auto_place < chosen->auto_place) chosen = &entry;
  }
  return chosen != nullptr ? chosen->name : engine_name::reference;
}

std::optional<engine_name> parse_engine_name(std::string_view text) {
  for (const engine_entry& entry : table) {
    if (text == entry.text) return entry.name;
  }
  return std::nullopt;
}

const char* to_string(engine_name engine) {
  for (const engine_entry& entry : table) {
    if (entry.name == engine) return entry.text;
  }
  return "?";
}

std::string engine_choices(choice_style style) {
  std::string out;
  for (const engine_entry& entry : table) {
    if (!out.empty()) out += ", ";
    out += entry.text;
    const bool noted = style == choice_style::with_notes || (style == choice_style::with_default &&
                                                             entry.name == engine_name::automatic);
    if (noted && entry.note != nullptr) out += std::string(" (") + entry.note + ")";
  }
  return out;
}

std::string engines_with_widths() {
  std::string out;
  std::size_t left = static_cast<std::size_t>(
      std::count_if(std::begin(table), std::end(table),
                    [](const engine_entry& entry) { return entry.record_bits != nullptr; }));
  for (const engine_entry& entry : table) {
    if (entry.record_bits == nullptr) continue;
    out += entry.text;
    --left;
    out += left > 1 ? ", " : left == 1 ? " and " : "";
  }
  return out;
}

}  // namespace dmcheck
