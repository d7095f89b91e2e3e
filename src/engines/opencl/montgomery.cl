// The OpenCL engine's kernels (OpenCL C 1.2): one candidate q = 2*k*(2^n-1)+1 per work-item,
// x = 2^(2^n) * R^-(2^n-1) mod q by n Montgomery squarings of the plain value 2, fully
// reduced, over LIMBS 32-bit limbs (R = 2^(32*LIMBS)), LIMBS given at build time (-D LIMBS=L)
// so that every loop has a constant trip count and unrolls.
//
// No branch depends on the data inside the squarings: the conditional subtraction is done by
// masks, so the work-items of a group never diverge there.

#ifndef LIMBS
#error "build with -D LIMBS=L"
#endif

// The 32x32 -> 64-bit multiply (one instruction on GPUs; on PoCL, where mul_hi is built of
// half-width pieces, the one fast way to the high half) and the 32-bit one whose low half is
// kept. Macros so that tests/opencl_multiplies_test.cpp can count them, compiling these
// functions on the host.
// Every helper inlined: PoCL runs a work-group as a loop over its work-items and can only
// vectorize that loop when it calls no function.
#ifndef INLINE
#define INLINE inline __attribute__((always_inline))
#endif

#ifndef MUL_WIDE
#define MUL_WIDE(a, b) ((ulong)(a) * (b))
#define MUL_LOW(a, b) ((a) * (b))
#endif

// q as LIMBS limbs, least significant first: q = k*2^(n+1) + 1 - 2k. k*2^(n+1) < 2^(n+65)
// fits, and k*2^(n+1) + 1 >= 2k, so no borrow leaves the top limb. k = 0 gives q = 1.
INLINE void make_modulus(uint n, ulong k, uint* q) {
  const uint limb = (n + 1) / 32, bit = (n + 1) % 32;
  // k << bit as three limbs; (x >> 1) >> (31 - b) is x >> (32 - b) without a shift by 32.
  const uint p0 = (uint)(k << bit);
  const uint p1 = (uint)((k >> 1) >> (31 - bit));
  const uint p2 = (uint)((k >> 1) >> (63 - bit));
  const uint s0 = (uint)(k << 1), s1 = (uint)(k >> 31), s2 = (uint)(k >> 63);
  uint borrow = 0;
#pragma unroll
  for (uint i = 0; i < LIMBS; ++i) {
    uint a = i == limb ? p0 : i == limb + 1 ? p1 : i == limb + 2 ? p2 : 0;
    if (i == 0) a |= 1;
    const uint s = i == 0 ? s0 : i == 1 ? s1 : i == 2 ? s2 : 0;
    const ulong d = (ulong)a - s - borrow;
    q[i] = (uint)d;
    borrow = (uint)(d >> 63);
  }
}

// -q0^-1 mod 2^32 for odd q0: Newton from 3q ^ 2 (right to 5 bits), each step doubling that.
INLINE uint negated_inverse(uint q0) {
  uint x = (3 * q0) ^ 2;
  x *= 2 - q0 * x;
  x *= 2 - q0 * x;
  x *= 2 - q0 * x;
  return 0 - x;
}

// x = x^2 / R mod q for x < q, fully reduced: the whole square first, each product below the
// diagonal once and then doubled (L(L+1)/2 multiplies where a row-by-row product takes L^2),
// then L rows of REDC (L + 1 multiplies each).
INLINE void montgomery_square(uint* x, const uint* q, uint mu) {
  uint t[2 * LIMBS];
  // The products x_i x_j, i < j, summed at limb i + j.
#pragma unroll
  for (uint j = 0; j < 2 * LIMBS; ++j) t[j] = 0;
#pragma unroll
  for (uint i = 0; i + 1 < LIMBS; ++i) {
    ulong c = 0;
#pragma unroll
    for (uint j = i + 1; j < LIMBS; ++j) {
      c = MUL_WIDE(x[i], x[j]) + t[i + j] + (c >> 32);
      t[i + j] = (uint)c;
    }
    t[i + LIMBS] = (uint)(c >> 32);
  }
  // Doubled (the sum is below 2^(64L-1)) with the squares x_i^2 added at limb 2i.
  ulong c = 0;
  uint below = 0;  // the limb under the pair, before doubling
#pragma unroll
  for (uint i = 0; i < LIMBS; ++i) {
    const ulong square = MUL_WIDE(x[i], x[i]);
    const uint low = t[2 * i], high = t[2 * i + 1];
    c = (ulong)((low << 1) | (below >> 31)) + (uint)square + (c >> 32);
    t[2 * i] = (uint)c;
    c = (ulong)((high << 1) | (low >> 31)) + (uint)(square >> 32) + (c >> 32);
    t[2 * i + 1] = (uint)c;
    below = high;
  }
  // REDC: row i makes limb i zero; top carries what overflowed limb i + L for limb i + L + 1.
  uint top = 0;
#pragma unroll
  for (uint i = 0; i < LIMBS; ++i) {
    const uint m = MUL_LOW(t[i], mu);
    c = MUL_WIDE(m, q[0]) + t[i];
#pragma unroll
    for (uint j = 1; j < LIMBS; ++j) {
      c = MUL_WIDE(m, q[j]) + t[i + j] + (c >> 32);
      t[i + j] = (uint)c;
    }
    c = (ulong)t[i + LIMBS] + (c >> 32) + top;
    t[i + LIMBS] = (uint)c;
    top = (uint)(c >> 32);
  }
  // t / R < 2q: subtract q unless that borrows out of the top.
  uint d[LIMBS];
  uint borrow = 0;
#pragma unroll
  for (uint j = 0; j < LIMBS; ++j) {
    const ulong e = (ulong)t[LIMBS + j] - q[j] - borrow;
    d[j] = (uint)e;
    borrow = (uint)(e >> 63);
  }
  const uint keep = 0 - (uint)(top < borrow);  // all ones when t / R < q
#pragma unroll
  for (uint j = 0; j < LIMBS; ++j) x[j] = (t[LIMBS + j] & keep) | (d[j] & ~keep);
}

INLINE void residue(uint n, ulong k, uint* x) {
  uint q[LIMBS];
  make_modulus(n, k, q);
  const uint mu = negated_inverse(q[0]);
#pragma unroll
  for (uint j = 0; j < LIMBS; ++j) x[j] = j == 0 ? 2 : 0;
  for (uint s = 0; s < n; ++s) montgomery_square(x, q, mu);
}

INLINE bool is_two(const uint* x) {
  uint rest = x[0] ^ 2;
#pragma unroll
  for (uint j = 1; j < LIMBS; ++j) rest |= x[j];
  return rest == 0;
}

// records/witness.hpp's selection: splitmix64's finaliser of x64 ^ key below 2^(64 - bits).
INLINE bool is_witness(ulong x64, uint bits, ulong key) {
  ulong z = x64 ^ key;
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9UL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebUL;
  z ^= z >> 31;
  return bits == 0 || (bits < 64 ? z >> (64 - bits) == 0 : z == 0);
}

#ifdef __OPENCL_VERSION__

// The search's kernel: only the hits and the witnesses leave the device, each appended at an
// index taken from an atomic counter (counters[0] hits, counters[1] witnesses), so in no
// particular order; the host sorts them.
__kernel void search(uint n, __global const ulong* k, uint count, uint witness_bits,
                     ulong witness_key, volatile __global uint* counters, __global uint* hits,
                     __global uint* witness_index, __global ulong* witness_x64) {
  const uint i = get_global_id(0);
  if (i >= count) return;
  uint x[LIMBS];
  residue(n, k[i], x);
  if (is_two(x)) hits[atomic_inc(&counters[0])] = i;
  const ulong x64 = ((ulong)x[1] << 32) | x[0];
  if (is_witness(x64, witness_bits, witness_key)) {
    const uint slot = atomic_inc(&counters[1]);
    witness_index[slot] = i;
    witness_x64[slot] = x64;
  }
}

// Every candidate's hit byte and low 64 bits of x (list mode and tests).
__kernel void scan(uint n, __global const ulong* k, uint count, __global uchar* hit,
                   __global ulong* low_words) {
  const uint i = get_global_id(0);
  if (i >= count) return;
  uint x[LIMBS];
  residue(n, k[i], x);
  hit[i] = is_two(x) ? 1 : 0;
  low_words[i] = ((ulong)x[1] << 32) | x[0];
}

// Every candidate's whole x, LIMBS limbs each (tests).
__kernel void residues(uint n, __global const ulong* k, uint count, __global uint* out) {
  const uint i = get_global_id(0);
  if (i >= count) return;
  uint x[LIMBS];
  residue(n, k[i], x);
#pragma unroll
  for (uint j = 0; j < LIMBS; ++j) out[(size_t)i * LIMBS + j] = x[j];
}

#endif  // __OPENCL_VERSION__
