// Every engine in one table: its name, the instruction sets it needs, the exponents it serves,
// the Montgomery width its records carry, its place in auto's order and its kernels. The
// names, the lists in --help, --version and the error texts, the choice of kernel and the
// widths that verify requires all come from here; this header needs no kernel and no GMP.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engines/engine_name.hpp"

namespace dmcheck {

struct montgomery_kernel;

// Instruction sets an engine or one of its kernels may need, as bits of an isa_set.
enum isa_bit : std::uint32_t {
  isa_avx512f = 1u << 0,
  isa_avx512dq = 1u << 1,
  isa_avx512bw = 1u << 2,
  isa_avx512vl = 1u << 3,
  isa_avx512ifma = 1u << 4,
  isa_bmi2 = 1u << 5,
  isa_adx = 1u << 6,
  isa_avx2 = 1u << 7,
  isa_fma = 1u << 8,
};
using isa_set = std::uint32_t;

// One way to run an engine's arithmetic: a kernel and the instruction sets it needs beyond
// those of its engine.
using kernel_accessor = const montgomery_kernel& (*)();
struct kernel_variant {
  isa_set needs = 0;
  kernel_accessor kernel = nullptr;
};

struct engine_entry {
  engine_name name;
  // As the command line and the records spell it.
  const char* text;
  // Said after the name in the list mode's --help, or nullptr.
  const char* note = nullptr;
  // What the machine must have for the engine to run at all.
  isa_set needs = 0;
  // The exponents the engine serves, and the width of its records' witnesses there, a
  // formula that needs no kernel (verify runs on any computer). No width: no records.
  std::uint32_t min_exponent = 0;
  std::uint32_t max_exponent = 0;
  unsigned (*record_bits)(std::uint32_t n) = nullptr;
  // An engine with a device, a context and batches (OpenCL): no CPU kernel; it serves its
  // exponents wherever the device it is given does, and is only used when asked for by name.
  bool on_device = false;
  // Auto tries the engines of a non-zero place in the order 1, 2, ...; the reference engine
  // serves what none of them does. Where auto_exponents is not empty, auto takes the engine
  // only for the exponents of its ranges, as pairs of first and last (elsewhere an engine
  // later in the order is faster).
  unsigned auto_place = 0;
  std::span<const std::uint32_t> auto_exponents = {};
  // The kernels, best first; the first whose needs the machine has serves. None: the
  // reference engine (GMP) tests the terms.
  kernel_variant variants[2] = {};
};

// The entries in the order every list shows them (auto first, then the slowest to the
// fastest engine).
std::span<const engine_entry> engine_table();
const engine_entry& entry_of(engine_name engine);

// What this machine has, as cpu_features reports it.
isa_set isa_here();

bool engine_runs_with(isa_set available, engine_name engine);

// The engine that tests the terms of exponent n when requested is asked for on a machine
// with the instruction sets available: requested if it serves n, for auto the first engine
// in auto's order that runs and serves n, else the reference engine. Exponents 0 and 1 admit
// no divisor at all; the reference settles them.
engine_name engine_serving_with(isa_set available, engine_name requested, std::uint32_t n);

// The kernel accessor the engine uses on such a machine, or nullptr (reference, auto, or an
// engine that does not run there).
kernel_accessor kernel_accessor_with(isa_set available, engine_name engine);

// The engines for --engine, as "auto (default), reference, scalar, ifma": bare (no note at
// all), with auto's "(default)", or with every entry's note too.
enum class choice_style { bare, with_default, with_notes };
std::string engine_choices(choice_style style);

// The engines whose records have a width, as "reference, scalar and ifma".
std::string engines_with_widths();

}  // namespace dmcheck
