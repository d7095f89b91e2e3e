// The OpenCL engine's kernels (OpenCL C 1.2): x = 2^(2^n) * R^-(2^n-1) mod q for candidates
// q = 2*k*(2^n-1)+1 by n Montgomery squarings of the plain value 2, fully reduced, over LIMBS
// 32-bit limbs (R = 2^(32*LIMBS)). Built per limb count (-D LIMBS=L) so that every loop has a
// constant trip count and unrolls.
//
// A work-item tests LANES candidates (-D LANES=1, 2, 4, 8 or 16) in OpenCL vector types: one
// on a GPU, whose threads are its lanes already, and a vector register's worth on a CPU, where
// PoCL runs a work-group as a loop over its work-items that it does not vectorize (the loop of
// squarings inside stops it), so that vector types are the only way to its SIMD units.
//
// No branch depends on the data inside the squarings: the conditional subtraction is done by
// masks, so the work-items of a group never diverge there.

#ifndef LIMBS
#error "build with -D LIMBS=L"
#endif
#ifndef LANES
#define LANES 1
#endif

// Every helper inlined: PoCL's compiler left the squaring a call otherwise.
#ifndef INLINE
#define INLINE inline __attribute__((always_inline))
#endif

#define CAT_(a, b) a##b
#define CAT(a, b) CAT_(a, b)
#if LANES == 1
typedef uint limb;
typedef ulong wide;
#define WIDEN(x) ((ulong)(x))
#define NARROW(x) ((uint)(x))
// All ones where a < b, else 0.
#define BELOW(a, b) (0u - (uint)((a) < (b)))
#else
typedef CAT(uint, LANES) limb;
typedef CAT(ulong, LANES) wide;
#define WIDEN(x) CAT(convert_ulong, LANES)(x)
#define NARROW(x) CAT(convert_uint, LANES)(x)
#define BELOW(a, b) CAT(as_uint, LANES)((a) < (b))
#endif

// The 32x32 -> 64-bit multiply (one instruction on GPUs; on PoCL, where mul_hi is built of
// half-width pieces, the one fast way to the high half) and the 32-bit one whose low half is
// kept. Macros so that tests/opencl_multiplies_test.cpp can count them, compiling these
// functions on the host.
#ifndef MUL_WIDE
#define MUL_WIDE(a, b) (WIDEN(a) * WIDEN(b))
#define MUL_LOW(a, b) ((a) * (b))
#endif

// q as LIMBS limbs, least significant first: q = k*2^(n+1) + 1 - 2k. k*2^(n+1) < 2^(n+65)
// fits, and k*2^(n+1) + 1 >= 2k, so no borrow leaves the top limb. k = 0 gives q = 1.
INLINE void make_modulus(uint n, wide k, limb* q) {
  const uint at = (n + 1) / 32, bit = (n + 1) % 32;
  // k << bit as three limbs; (x >> 1) >> (31 - b) is x >> (32 - b) without a shift by 32.
  const limb p0 = NARROW(k << bit);
  const limb p1 = NARROW((k >> 1) >> (31 - bit));
  const limb p2 = NARROW((k >> 1) >> (63 - bit));
  const limb s0 = NARROW(k << 1), s1 = NARROW(k >> 31), s2 = NARROW(k >> 63);
  const limb zero = 0;
  limb borrow = 0;
#pragma unroll
  for (uint i = 0; i < LIMBS; ++i) {
    limb a = i == at ? p0 : i == at + 1 ? p1 : i == at + 2 ? p2 : zero;
    if (i == 0) a |= 1;
    const limb s = i == 0 ? s0 : i == 1 ? s1 : i == 2 ? s2 : zero;
    const wide d = WIDEN(a) - WIDEN(s) - WIDEN(borrow);
    q[i] = NARROW(d);
    borrow = NARROW(d >> 63);
  }
}

// -q0^-1 mod 2^32 for odd q0: Newton from 3q ^ 2 (right to 5 bits), each step doubling that.
INLINE limb negated_inverse(limb q0) {
  limb x = (3 * q0) ^ 2;
  x *= 2 - q0 * x;
  x *= 2 - q0 * x;
  x *= 2 - q0 * x;
  return 0 - x;
}

// x = x^2 / R mod q for x < q, fully reduced: the whole square first, each product below the
// diagonal once and then doubled (L(L+1)/2 multiplies where a row-by-row product takes L^2),
// then L rows of REDC (L + 1 multiplies each). At n = 521 on PoCL (one lane) 0.015 Mk/s
// against 0.009 for the row-by-row CIOS form; at n = 61 and 127 CIOS was 6-12% ahead.
INLINE void montgomery_square(limb* x, const limb* q, limb mu) {
  limb t[2 * LIMBS];
  // The products x_i x_j, i < j, summed at limb i + j.
#pragma unroll
  for (uint j = 0; j < 2 * LIMBS; ++j) t[j] = 0;
#pragma unroll
  for (uint i = 0; i + 1 < LIMBS; ++i) {
    wide c = 0;
#pragma unroll
    for (uint j = i + 1; j < LIMBS; ++j) {
      c = MUL_WIDE(x[i], x[j]) + WIDEN(t[i + j]) + (c >> 32);
      t[i + j] = NARROW(c);
    }
    t[i + LIMBS] = NARROW(c >> 32);
  }
  // Doubled (the sum is below 2^(64L-1)) with the squares x_i^2 added at limb 2i.
  wide c = 0;
  limb below = 0;  // the limb under the pair, before doubling
#pragma unroll
  for (uint i = 0; i < LIMBS; ++i) {
    const wide square = MUL_WIDE(x[i], x[i]);
    const limb low = t[2 * i], high = t[2 * i + 1];
    c = WIDEN((low << 1) | (below >> 31)) + WIDEN(NARROW(square)) + (c >> 32);
    t[2 * i] = NARROW(c);
    c = WIDEN((high << 1) | (low >> 31)) + (square >> 32) + (c >> 32);
    t[2 * i + 1] = NARROW(c);
    below = high;
  }
  // REDC: row i makes limb i zero; top carries what overflowed limb i + L for limb i + L + 1.
  limb top = 0;
#pragma unroll
  for (uint i = 0; i < LIMBS; ++i) {
    const limb m = MUL_LOW(t[i], mu);
    c = MUL_WIDE(m, q[0]) + WIDEN(t[i]);
#pragma unroll
    for (uint j = 1; j < LIMBS; ++j) {
      c = MUL_WIDE(m, q[j]) + WIDEN(t[i + j]) + (c >> 32);
      t[i + j] = NARROW(c);
    }
    c = WIDEN(t[i + LIMBS]) + (c >> 32) + WIDEN(top);
    t[i + LIMBS] = NARROW(c);
    top = NARROW(c >> 32);
  }
  // t / R < 2q: subtract q unless that borrows out of the top.
  limb d[LIMBS];
  limb borrow = 0;
#pragma unroll
  for (uint j = 0; j < LIMBS; ++j) {
    const wide e = WIDEN(t[LIMBS + j]) - WIDEN(q[j]) - WIDEN(borrow);
    d[j] = NARROW(e);
    borrow = NARROW(e >> 63);
  }
  const limb keep = BELOW(top, borrow);  // all ones when t / R < q
#pragma unroll
  for (uint j = 0; j < LIMBS; ++j) x[j] = (t[LIMBS + j] & keep) | (d[j] & ~keep);
}

INLINE void residue(uint n, wide k, limb* x) {
  limb q[LIMBS];
  make_modulus(n, k, q);
  const limb mu = negated_inverse(q[0]);
#pragma unroll
  for (uint j = 0; j < LIMBS; ++j) x[j] = j == 0 ? 2 : 0;
  for (uint s = 0; s < n; ++s) montgomery_square(x, q, mu);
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

#if LANES == 1
#define LOAD_K(k, first) ((k)[first])
#define STORE_LIMB(value, x) ((x)[0] = (value))
#else
#define LOAD_K(k, first) CAT(vload, LANES)(0, (k) + (first))
#define STORE_LIMB(value, x) CAT(vstore, LANES)((value), 0, (x))
#endif

// The residues of candidates first .. first + LANES - 1 of the batch, lane by lane: x[j][lane].
// Past the batch's count the lanes repeat its last candidate (their results are not used).
INLINE void lane_residues(uint n, __global const ulong* k, uint count, uint first,
                          uint x[LIMBS][LANES]) {
  wide kk;
  if (first + LANES <= count) {
    kk = LOAD_K(k, first);
  } else {
    ulong lanes[LANES];
    for (uint lane = 0; lane < LANES; ++lane) lanes[lane] = k[min(first + lane, count - 1)];
    kk = LOAD_K(lanes, 0);
  }
  limb v[LIMBS];
  residue(n, kk, v);
#pragma unroll
  for (uint j = 0; j < LIMBS; ++j) STORE_LIMB(v[j], x[j]);
}

INLINE bool lane_is_two(uint x[LIMBS][LANES], uint lane) {
  uint rest = x[0][lane] ^ 2;
#pragma unroll
  for (uint j = 1; j < LIMBS; ++j) rest |= x[j][lane];
  return rest == 0;
}

// The search's kernel: only the hits and the witnesses leave the device, each appended at an
// index taken from an atomic counter (counters[0] hits, counters[1] witnesses), so in no
// particular order; the host sorts them.
__kernel void search(uint n, __global const ulong* k, uint count, uint witness_bits,
                     ulong witness_key, volatile __global uint* counters, __global uint* hits,
                     __global uint* witness_index, __global ulong* witness_x64) {
  const uint first = get_global_id(0) * LANES;
  if (first >= count) return;
  uint x[LIMBS][LANES];
  lane_residues(n, k, count, first, x);
  for (uint lane = 0; lane < LANES && first + lane < count; ++lane) {
    if (lane_is_two(x, lane)) hits[atomic_inc(&counters[0])] = first + lane;
    const ulong x64 = ((ulong)x[1][lane] << 32) | x[0][lane];
    if (is_witness(x64, witness_bits, witness_key)) {
      const uint slot = atomic_inc(&counters[1]);
      witness_index[slot] = first + lane;
      witness_x64[slot] = x64;
    }
  }
}

// Every candidate's hit byte and low 64 bits of x (list mode and tests).
__kernel void scan(uint n, __global const ulong* k, uint count, __global uchar* hit,
                   __global ulong* low_words) {
  const uint first = get_global_id(0) * LANES;
  if (first >= count) return;
  uint x[LIMBS][LANES];
  lane_residues(n, k, count, first, x);
  for (uint lane = 0; lane < LANES && first + lane < count; ++lane) {
    hit[first + lane] = lane_is_two(x, lane) ? 1 : 0;
    low_words[first + lane] = ((ulong)x[1][lane] << 32) | x[0][lane];
  }
}

// Every candidate's whole x, LIMBS limbs each (tests).
__kernel void residues(uint n, __global const ulong* k, uint count, __global uint* out) {
  const uint first = get_global_id(0) * LANES;
  if (first >= count) return;
  uint x[LIMBS][LANES];
  lane_residues(n, k, count, first, x);
  for (uint lane = 0; lane < LANES && first + lane < count; ++lane) {
#pragma unroll
    for (uint j = 0; j < LIMBS; ++j) out[(size_t)(first + lane) * LIMBS + j] = x[j][lane];
  }
}

#endif  // __OPENCL_VERSION__
