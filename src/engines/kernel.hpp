// The contract between the engine dispatch and each fixed-width Montgomery kernel.
//
// For a term (k, n) the candidate divisor is q = 2*k*(2^n-1)+1 (odd). A kernel squares the
// plain value 2 n times with Montgomery squarings modulo q, which yields
//     x = 2^(2^n) * R^-(2^n-1) mod q,   R = 2^montgomery_bits(n),
// fully reduced into [0, q). If q divides 2^(2^n-1)-1 then R^(2^n-1) = 1 (mod q) and x = 2
// exactly, so a true divisor is never missed; x = 2 can also happen by chance, so callers
// confirm every hit with the reference engine.
//
// A kernel compiled for an instruction set beyond the x86-64 base (its file alone gets the
// flags, in src/CMakeLists.txt) must leave the program runnable on CPUs without it: its file
// defines no external symbol but its accessor below (everything else in an anonymous
// namespace), has no dynamic static initialiser, and calls no standard-library template or
// inline function of external linkage (the linker could keep that file's copy of it for the
// whole program; an unoptimised build emits one for every such call). tests/isa_symbols_test.sh
// checks the objects against the accessors src/CMakeLists.txt names. The accessor is only
// called once the engine table (engine_table.cpp) found the kernel's instruction sets here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dmcheck {

// 64-bit words that hold any value below q < 2^(n+65), least significant first.
constexpr std::size_t residue_words(std::uint32_t n) {
  return (std::size_t{n} + 65 + 63) / 64;
}

struct montgomery_kernel {
  const char* name;
  // Largest n the kernel serves; every n from 1 to this value must work.
  std::uint32_t max_exponent;
  // log2 of the Montgomery constant R the kernel uses for exponent n.
  unsigned (*montgomery_bits)(std::uint32_t n);
  // Writes x for each k into residues[i * residue_words(n) ...]. Requires 1 <= n <= max_exponent.
  void (*residues)(std::uint32_t n, const std::uint64_t* k, std::size_t count,
                   std::uint64_t* residues);
  // hit[i] = 1 when x == 2 for k[i], else 0, and when low_words is not null low_words[i] = the
  // low 64 bits of x (word 0 of what residues writes; 0 for k = 0). Same preconditions as
  // residues.
  void (*scan)(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::uint8_t* hit,
               std::uint64_t* low_words);
  // Hardware multiplies one Montgomery squaring issues at exponent n (1 <= n <= max_exponent),
  // counted from the kernel's code: per register of `lanes` terms (madd52 on zmm for IFMA, one
  // register of 8 terms, the products m = t*mu included; FMAs on ymm for AVX2), or per term for the
  // scalar kernels (64x64 multiplies: mul or mulx, and the imul of each REDC row's m, which takes
  // the same multiplier). With the measured throughput of those instructions it gives the kernel's
  // floor, see bench/multiply_floor.cpp. Null when not known.
  unsigned (*multiplies_per_squaring)(std::uint32_t n) = nullptr;
  // Terms one multiply serves: 8 for IFMA, 4 for AVX2, 1 for the scalar kernels.
  unsigned lanes = 1;
  // For the AVX2 kernel, whose multiplies are FMAs on two pipes and whose additions and
  // subtractions take two others: the additions one squaring of a register issues. Null
  // otherwise.
  unsigned (*adds_per_squaring)(std::uint32_t n) = nullptr;

  void candidates(std::uint32_t n, const std::uint64_t* k, std::size_t count, std::uint8_t* hit,
                  std::uint64_t* low_words = nullptr) const {
    scan(n, k, count, hit, low_words);
  }
};

// The scalar engine's kernel: 64-bit limbs, the fastest variant this CPU runs (chosen once).
const montgomery_kernel& scalar_kernel();

// Portable 64-bit-limb variant; runs on every CPU.
const montgomery_kernel& scalar_portable_kernel();

#if defined(__x86_64__)
// The same arithmetic in mulx/adcx/adox assembly; only call it after
// cpu_supports_mulx_kernel() said yes.
const montgomery_kernel& scalar_mulx_kernel();

// 52-bit-limb AVX-512 IFMA kernel; only call it after cpu_supports_ifma_kernel() said yes.
const montgomery_kernel& ifma_kernel();

// Kernel of 47- to 50-bit digits held in doubles, four terms per AVX2 register, products split
// by FMA; only call it after cpu_supports_avx2_fma() said yes.
const montgomery_kernel& avx2_kernel();
#endif

}  // namespace dmcheck
