// The performance knobs of list mode, search mode and the sieve, in one place, each with the
// measurement that chose it ("not measured" where none was made). Changing one changes speed
// or memory only, never a result or an output byte.
//
// Constants of fundamental type, and tables of plain structs of them, only: the files built for
// other instruction sets include this header, and an inline function or template here could be
// linked from their objects into code that runs anywhere (the isa_symbols test checks them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dmcheck::tuning {

// ---- The ordered run (run/ordered_run.hpp)

// Jobs between planning and printing: in_flight_per_thread a thread plus in_flight_spare, at
// most max_in_flight. Bounds memory whatever the run's length, yet leaves room for a worker
// that the system preempts: with only two jobs a thread, one late job stalled all 16 workers
// (16M terms at n = 61: 0.30 s against 0.27 s).
constexpr std::ptrdiff_t in_flight_per_thread = 4;
constexpr std::ptrdiff_t in_flight_spare = 8;
constexpr std::ptrdiff_t max_in_flight = 64;

// Slots go back to the workers this many at a time: each release wakes a waiting worker,
// which cost the printing thread 0.15 ms, so that after a stall one slot a job drained a
// backlog of 60 jobs in 12 ms while the workers stood idle.
constexpr std::ptrdiff_t slots_released_at_once = 8;

// A terminal sees output at least this often, whatever the jobs cost (not measured: a
// person's sense of a responsive run).
constexpr int terminal_flush_milliseconds = 100;

// The live status line is redrawn at most this often (not measured: ten times a second).
constexpr int status_redraw_milliseconds = 100;

// Address space held back while a run's threads are made, given up once they stand: threads
// made until the system refuses one could otherwise fill a ulimit -v with their stacks and
// leave the workers' first allocations (GMP's, which abort) none. 41 of about 2,700 limits
// from 60 to 160 MB aborted a 16-thread run of mm31.txt without it; none with 16 MiB.
constexpr std::size_t thread_start_reserve_bytes = std::size_t{16} << 20;

// ---- List mode (modes/list_mode.cpp)

// Terms per batch, by exponent and engine (fast: a Montgomery kernel serves n): a few
// milliseconds of work, so output flows and threads balance at the end of a run, yet few
// hand-overs. With the workers reading their own chunks, 8192 terms at n <= 127 measured best
// on 16 CPUs (3M terms at n = 127: 0.082 s against 0.079 s with 16384 and 0.080 s with 4096;
// 4M at n = 61: 0.045 s against 0.058 s and 0.051 s; best of seven). The larger exponents'
// counts scale the same few milliseconds by the engines' cost a term (not measured). A row
// serves the exponents up to its own from those of the row before; beyond the last, a batch
// is the fewest bytes below.
struct batch_terms_row {
  std::uint32_t to_exponent;
  std::size_t fast;
  std::size_t reference;
};
constexpr batch_terms_row batch_terms[] = {
    {127, 8192, 1024},
    {300, 1024, 128},
    {2000, 256, 16},
};
// Bytes a batch's terms are taken to take (they take about 30), and the fewest bytes a
// batch, which is also the size until the list's exponent is known (not measured).
constexpr std::size_t batch_bytes_per_term = 32;
constexpr std::size_t min_batch_bytes = 4096;

// Near the end of a list of known size, batches shrink to a share of what is left of
// 1/(taper_batches_per_thread * threads), but not below taper_min_batch_bytes, so that the
// workers finish together instead of all waiting for the one with the last full batch (3M
// terms at n = 127 on 16 CPUs: the last workers finished 3 ms apart with whole batches,
// 0.3 ms with tapered ones).
constexpr std::uint64_t taper_batches_per_thread = 4;
constexpr std::size_t taper_min_batch_bytes = 16 << 10;

// A batch's room is made for a chunk rounded up to this step, at the fewest bytes a term
// takes: chunks differ by a few bytes, and each slightly larger chunk would otherwise map and
// unmap memory afresh (600 times in a 4M-term run, doubling its time: 16 threads faulting
// pages in wait on the address space's lock).
constexpr std::size_t batch_room_step = 64 << 10;
constexpr std::size_t min_term_bytes = 24;

// A batch is tested in steps of stop_check_work / (n + 1) terms, at least the minimum, with a
// look at the stop request between them: a batch of slow terms must not keep an interrupted
// run waiting (at n = 4000 the reference engine takes 16 ms a term). The step sizes
// themselves were not measured.
constexpr std::uint64_t list_stop_check_work_reference = 4096;
constexpr std::uint64_t list_stop_check_work_fast = 65536;
constexpr std::uint64_t list_stop_check_min_terms_fast = 8;

// ---- Search mode (modes/search_mode.cpp)

// Units in bits of a class (a unit is 4620 times as wide in k), from the least to the most,
// by exponent and engine. A sieve() call costs a fixed 15 to 30 ms (the first multiple of
// every sieving prime in each of the 960 classes, at P = 2^20) plus about 0.2 ns a k, so a
// unit must be some tenths of a second of work at the least. At the most it is a few seconds,
// so that finds come out soon after they are made, a stop or preemption loses little and the
// last units keep every thread busy: with the IFMA engine 2^19 bits (2.4e9 k) take about
// 4.5 s at n = 61 on one thread, 2^17 (6e8 k) about 3.4 s at n = 127, 2^13 (3.8e7 k) about
// 5 s at n = 521. The reference engine's and the largest exponents' bounds were not measured.
// A row serves the exponents up to its own from those of the row before; the last one every
// exponent.
struct unit_bits_row {
  std::uint32_t to_exponent;
  unsigned least;
  unsigned most;
};
constexpr unit_bits_row unit_bits_fast[] = {
    {64, 15, 19},
    {128, 13, 17},
    {700, 9, 13},
    {UINT32_MAX, 6, 10},
};
// The engines without AVX-512 take several times as long a k, so their largest units are
// smaller (at n = 521 an IFMA unit of 2^13 bits took 3.84 s, the scalar engine's of 2^11 bits
// 5.33-5.38 s: 5.5 times as long a k); the sieve's AVX2 loops keep their fixed cost a small
// share (n = 61, P = 2^21, sieve alone, AVX2 path: 55 ms a call of 1.5e8 k, 78 ms of 3e8 k,
// where the portable loops took 227 ms and 259 ms). Whole one-thread searches of one largest
// unit with the scalar engine, AVX2 path (AVX-512 masked by tests/cpuid_mask_shim on a Zen 4),
// three runs: n = 61 2^16 bits (3e8 k) 1.56-1.59 s (2^17: 3.13-3.19 s), n = 127 2^14
// (7.6e7 k) 1.55-1.56 s (2^15: 2.87-3.04 s), n = 521 2^11 (9.5e6 k) 5.33-5.38 s (two runs).
// At n = 61 and 127 the smaller of each pair, so that an older CPU three times as slow still
// ends a unit in about 5 s; on 3 CPUs, 1.2e10 k at n = 61 then ran at 1.01 times 3 one-thread
// parts (20.76 s against 20.87 s, best of three; 0.93 with the portable loops and the IFMA
// engine's units). Beyond n = 700 two bits less than the IFMA engine's, as at n = 521 (not
// measured).
constexpr unit_bits_row unit_bits_without_avx512[] = {
    {64, 15, 16},
    {128, 13, 14},
    {700, 9, 11},
    {UINT32_MAX, 6, 8},
};
constexpr unit_bits_row unit_bits_reference[] = {
    {2000, 6, 8},
    {UINT32_MAX, 6, 6},
};
// A --print-candidates unit: about 1.2M k, 48k lines (1.3 MB) (not measured).
constexpr unsigned unit_bits_print_candidates = 8;

// A device engine's units, at every exponent: they must hold several of its batches
// (device_batch_least) for the device to overlap with the sieve within a unit. About 3.9% of
// k survive the default sieve (7.7e7 of 2e9 k at n = 61), so 2^15 bits (1.5e8 k) are some 5.8e6
// candidates, five or six batches, and 2^19 bits some 90.
constexpr unsigned unit_bits_least_device = 15;
constexpr unsigned unit_bits_most_device = 19;

// The candidates a device engine's batch gathers at the least (more if the device prefers):
// one work-item each, a batch must fill a large GPU many times over (an estimate, not
// measured on a GPU: 80 compute units of 2048 resident work-items hold 1.6e5) and make a
// launch's and a copy's fixed tens of microseconds a small share of its time.
constexpr std::size_t device_batch_least = std::size_t{1} << 20;
// Batches on the device before a small one (a unit's last) waits to grow, and at most: two
// let the device start one while the host settles the other, and no more, since a stop waits
// for the batches on the device (no launched kernel can be cut short): on PoCL with 3 CPUs,
// at 1.3e7 and 9.4e4 candidates a second, a search ended 0.13 s after SIGTERM at n = 61 and
// 11.3 s after it at n = 521.
constexpr unsigned device_in_flight = 2;
constexpr unsigned device_max_in_flight = 2;

// Units a thread at the least where the range allows, so that the threads finish together:
// 6.4e9 k at n = 61 cut into 2^18-bit units kept 10 of 16 threads idle at the end (0.61
// times the rate of 16 independent one-thread runs).
constexpr std::uint64_t units_per_thread = 6;

// Candidate-list units in flight: print_in_flight_per_thread a thread plus the spare, fewer
// than for tested units, as each is megabytes of text (not measured: bounds memory).
constexpr std::ptrdiff_t print_in_flight_per_thread = 2;
constexpr std::ptrdiff_t print_in_flight_spare = 2;

// The reference engine tests a unit's candidates in steps of this / (n + 1), with a look at
// the stop request between them: about a millisecond of its work (not measured). Fast
// engines look once per sieve chunk.
constexpr std::uint64_t search_stop_check_work_reference = 4096;

// ---- The engines (engines/engine_table.cpp)

// On CPUs without IFMA auto takes the avx2 engine for the exponents of these ranges (first and
// last of each, in pairs), the scalar engine elsewhere: where the avx2 engine's limb count is
// high against the scalar engine's it is slower. The two kernels alone on an AMD EPYC Zen 4
// (pinned, best of five, random multipliers), ns a term avx2 / mulx, by the limb counts of each:
//   n = 3: 17.7 / 10.9, 7: 21.9 / 19.0, 10: 24.5 / 24.7, 12: 26.6 / 28.4, 13: 27.7 / 30.5,
//   20: 34.9 / 44.0, 33: 48.9 / 70.2 (2 digits, 2 words);  34: 79.7 / 70.9, 61: 127.3 /
//   123.1, 63: 134.0 / 130.2 (3, 2);  64: 134.8 / 290.5, 80: 166.5 / 366.3 (3, 3);  81: 267.2 /
//   358.0, 127: 407.7 / 505.3 (4, 3);  128: 408.9 / 1274.7 (4, 4);  130: 676.5 / 1290.8, 178:
//   903.3 / 1748.5 (5, 4);  179: 1312.7 / 1762.2, 191: 1405.2 / 1840.5 (6, 4);  192: 1416.6 /
//   2473.9, 221: 1600.2 / 2761.9 (6, 5);  255: 2553.8 / 3198.3 (7, 5);  256: 2602.2 / 4017.3
//   (7, 6);  270: 3504.5 / 4241.4, 317: 4118.0 / 4947.3 (8, 6);  318: 5099.0 / 4938.8, 319:
//   5055.9 / 4873.8 (9, 6);  365: 5806.6 / 6916.2 (9, 7);  366: 7421.5
//   / 6948.3, 383: 7792.1 / 7247.8 (10, 7);  384: 7809.6 / 8640.0, 413: 8354.9 / 9364.9 (10, 8);
//   414: 9934.3 / 9372.1, 447: 10779.8 / 10247.2 (11, 8);  448: 10916.6 / 12260.7, 450: 11128.9
//   / 12474.6 (11, 9);  451: 13212.2 / 12424.4, 497: 14735.2 / 13574.2, 512: 17332.6 / 16278.3,
//   544: 18787.2 / 16850.1, 576: 23368.2 / 20723.9, 639: 38991.5 / 22906.6 (12 to 16 digits).
constexpr std::uint32_t avx2_auto_exponents[] = {12, 33, 64, 317, 320, 365, 384, 413, 448, 450};

// ---- The sieve (sieve/)

// Bits per class segment: 2^18 bits is 32 KiB, so that a segment stays in a 48 KiB L1 data
// cache beside the per-prime tables' working set (not measured against other sizes).
constexpr std::uint32_t segment_bits = std::uint32_t{1} << 18;

// Survivors are handed to the engines in chunks of this many (not measured; full chunks keep
// the engines' vector lanes busy).
constexpr std::size_t sieve_chunk_size = 4096;

// Primes with at least this many multiples in a segment get a crossing loop each, whose one
// mispredicted exit is shared by many crossings (not measured).
constexpr std::uint32_t dense_multiples = 16;

// The AVX-512 loop for primes with at most one multiple in a segment of len bits packs the
// hits of the primes up to this many times len, and branches beyond: there a prime hits with
// probability below 1/16, and a branch that skips the mostly empty blocks is cheaper than
// packing them (at n = 61, P = 2^22, a unit of 10^9 k: 0.523 ns/k branching everywhere,
// 0.340 packing everywhere, but a fixed cost of 72 ms per call against 55).
constexpr std::uint32_t packed_strike_span = 16;

// Multiples of the scattered primes one call may hold, 12 bytes each: scattered_budget_alone
// (24 MiB) for a sieve of its own, and scattered_budget_shared (48 MiB) shared by the sieves
// that run side by side, down to scattered_budget_least each. A budget of 2^21 per sieve took
// a 16-thread search on units of 1.5e8 k at P = 2^21 to 544 MB, and one of 2^24 shared to
// 294 MB (2^22: 112 MB, as fast; n = 521 on 16 threads no slower, 9.8 s against 12.0 s, one
// run each); 2^18 for a sieve of its own made n = 521 on one thread a fifth slower (0.74 of
// the engine's rate against 0.90-0.99), as it then placed all 3.9 million primes class by
// class. (The least was not measured.)
constexpr double scattered_budget_alone = 0x1p21;
constexpr double scattered_budget_shared = 0x1p22;
constexpr double scattered_budget_least = 0x1p14;

// Primes beyond the range's width * pieces / scatter_width_divisor visit their own multiples
// in the range instead of being placed in every class: placing a prime costs 960 offset
// computations, about 0.2-0.3 ns each placed sixteen classes at a time (0.5-0.7 ns one class
// at a time), as much as visiting some tens of multiples. When one call's multiples would
// exceed its budget above, they can be collected for one piece of the classes at a time, up
// to most_scatter_pieces pieces, each walking every multiple again: the budget still bounds
// the memory (24 MiB a sieve), and the sieve takes the number of pieces whose estimated cost
// is least (segment_sieve.cpp, choose_scatter). Sieve alone at P = 2^26, units of 3e8 k at n = 127
// (sieve_bench, pinned, by turns on the loaded shared machine): with pieces 1.84-2.53 ns/k
// against 2.23-2.98 with one piece and width/150 (which then scattered only the primes
// beyond about 2^25.9); at P = 2^24 the two alike (1.02-1.30 against 1.07-1.28). An earlier
// rule, always the fewest pieces that fit, made P = 2^24 slower there; with it width/60 was
// better than /30 and /150 at P = 2^26. (One piece: n = 61, P = 2^24, units of 10^9 k,
// 0.79 ns/k with width/150 against 0.83 with width/57.)
constexpr double scatter_width_divisor = 60;
constexpr std::size_t most_scatter_pieces = 8;

// Primes longer than every class of a call (at most one multiple in each) are placed for
// this many classes at once, their tables read once for the group. Sieve alone at P = 2^26,
// one call, two runs each: 16 classes 1.77 / 1.99 ns/k at n = 127 (6.1e8 k), 0.88 / 0.99 at
// n = 61 (2.4e9 k); 32 classes 1.77 / 1.83 and 0.96 / 0.96, for twice the lists' memory. (A
// branch that skips the lists when no prime of a block hits made n = 127 slower: 1.97-2.02.)
constexpr std::size_t grouped_classes = 16;

// Primes below pattern_limit are cleared from precomputed patterns, in groups with periods up
// to max_pattern_period bits: 13*17*19*23, 29*31*37, 41*43*47, 53*59*61 and 67*71*73 (93 KiB
// of patterns), five passes over a segment where the thirteen primes below 64 took one each
// (at n = 61, P = 2^20, by cycle counter: 0.040 ns/k for those thirteen, 0.003 ns/k for the
// five groups).
constexpr std::uint32_t pattern_limit = 74;
constexpr std::uint64_t max_pattern_period = std::uint64_t{1} << 19;

// The default sieve limit P is 2^sieve_limit_bits_to_64 up to n = 64,
// 2^sieve_limit_bits_to_128 up to n = 128 and 2^sieve_limit_bits_beyond above. Whole
// one-thread searches (dmcheck search -t 1, IFMA engine, units of the largest size each
// exponent takes) by turns, three rounds, Mk/s; 4.9e9 k at n = 61, 1.3e9 at n = 127, 8e7 at
// n = 521, the three exponents side by side on a quiet 15-CPU Zen 4:
//      P   n=61 Mk/s               n=127 Mk/s           n=521 Mk/s         survive
//   2^20   237.8 / 269.1 / 273.3                                             4.050%
//   2^21   236.8 / 253.1 / 276.3   56.1 / 87.4 / 89.3                        3.857%
//   2^22   267.7 / 246.5 / 268.9   71.1 / 78.2 / 87.6   3.60 / 4.42 / 4.67  3.682%
//   2^23                           89.1 / 84.0 / 89.4                        3.522%
//   2^24   294.0 / 285.1 / 258.3   84.7 / 93.8 / 93.4   4.83 / 5.11 / 4.31  3.375%
//   2^25                           81.3 / 90.3 / 97.0                        3.243%
//   2^26   263.3 / 237.8 / 238.2   74.8 / 94.7 / 89.7   4.96 / 5.09 / 4.86  3.116%
// and 1e10 k at n = 61, 3e9 at n = 127, two at a time: n = 61 2^21 161.6 / 287.6 / 279.1, 2^24
// 288.5 / 282.7 / 272.3, 2^26 264.5 / 266.4 / 248.4; n = 127 2^21 89.3 / 89.7 / 77.9, 2^24
// 74.7 / 96.7 / 95.8, 2^26 94.8 / 95.1 / 94.6. Best against best, 2^24 leads 2^21 at n = 61 by 0.3%
// to 6.4% and 2^25 leads 2^24 at n = 127 by at most 3.4%: within the spread of the
// rounds, so the defaults stay, the smaller limit where two are level (its plan and verify's
// product of the primes are cheaper: verify of a 2^27-k record at n = 127 takes 0.75 s at
// 2^24, 2.1-2.5 s at 2^26). Units four times as long (2^21 class bits at n = 61, 2^19 at
// n = 127), which spread the placing of the large primes over more k, did not move the best
// limit either (one round each, 2e10 k and 5e9 k: n = 61 2^21 263.7, 2^24 248.1, 2^26 246.5;
// n = 127 2^21 81.0, 2^24 93.2, 2^26 82.8). At n = 521 the engine's time per candidate grows
// much faster than the sieve's, and the largest limit is as good as any.
constexpr unsigned sieve_limit_bits_to_64 = 21;
constexpr unsigned sieve_limit_bits_to_128 = 24;
constexpr unsigned sieve_limit_bits_beyond = 26;

// ---- The OpenCL engine (engines/engine_opencl.cpp)

// Candidates a batch should hold: a device needs tens of thousands of work-items in flight to
// fill its cores, and each batch costs a few calls into the driver and a wait; 2^20 at
// n = 61 is 8 MiB of multipliers and a few milliseconds of a GPU's time (not measured on a
// GPU). The most a batch may hold bounds its buffers (24 bytes a candidate, 100 MiB).
constexpr std::size_t opencl_batch_candidates = std::size_t{1} << 20;
constexpr std::size_t opencl_most_batch_candidates = std::size_t{1} << 22;

// Work-items per work-group, at most (the device may allow fewer). PoCL on 2 CPUs did not
// care (Mk/s at 16 / 64 / 256: n = 61 10.57 / 10.53 / 10.46, n = 521 0.096 / 0.097 / 0.094);
// 64 is a whole number of NVIDIA warps and AMD wavefronts (not measured on a GPU).
constexpr std::size_t opencl_work_group = 64;

// Candidates one work-item tests on a CPU device, in OpenCL vector types (PoCL vectorizes
// nothing else of these kernels): opencl_cpu_lanes below opencl_cpu_wide_limbs limbs,
// opencl_cpu_wide_lanes from there on. PoCL 3.1 on 2 CPUs of the Zen 4 (AVX-512),
// bench/opencl_bench, Mk/s at 1 / 4 / 8 / 16 lanes: n = 61 (4 limbs) 2.25 / 4.33 / 8.05 / 10.11,
// n = 127 (6) 0.60 / 1.28 / 2.32 / 3.10, n = 521 (20) 0.015 / 0.049 / 0.095 / 0.073; at 8 / 16:
// n = 191 (8 limbs) 1.08 / 1.43, 383 (14) 0.255 / 0.287, 447 (16) 0.169 / 0.133, 607 (22)
// 0.068 / 0.037 (sixteen lanes of the widest run out of registers).
constexpr unsigned opencl_cpu_lanes = 16;
constexpr unsigned opencl_cpu_wide_lanes = 8;
constexpr unsigned opencl_cpu_wide_limbs = 16;

// ---- The cost of checking records (modes/check_cost.cpp: dmcheck verify and coverage)

// What a record's check is expected to take, estimated before anything expensive is done, so
// that a stranger's record cannot hold verify or coverage for hours or fill the memory. All
// measured with bench/verify_cost_bench pinned to one CPU of a shared 15-CPU AMD EPYC (GMP 6).

// One squaring and reduction mod q (mpz_mul, mpz_tdiv_r) of b bits, k = 2^64-1: 1.5e-7 s at
// 192 bits, 2.0e-7 at 586, 5.7e-7 at 1350, 3.0e-6 at 4161, 2.6e-5 at 16449, 2.14e-4 at 65601,
// 1.4e-3 at 262209, 8.5e-3 at 1048641, 0.042 at 4194369, 0.215 at 2^24, 1.09 at 2^26, 4.98 s
// at 2^28 bits. The model: the floor, else 2.14e-4 s * (b / 2^16)^1.53 up to 2^16 bits, then
// growing as b^1.33 to 2^20 bits and b^1.15 beyond (within 20% of every point from 1350 bits
// on). A chain of n squarings is n of them at b = n + 65: 0.73 ms at n = 1285, 14.0 s at
// n = 65536 (the whole montgomery_residue_low_word: 0.68 ms and 13.9 s; divisor_test's powm
// 0.48 ms and 10.8 s).
constexpr double check_squaring_floor_seconds = 2.4e-7;
constexpr double check_squaring_seconds_at_2_16_bits = 2.14e-4;
constexpr double check_squaring_growth_to_2_16_bits = 1.53;
constexpr double check_squaring_growth_to_2_20_bits = 1.33;
constexpr double check_squaring_growth_beyond = 1.15;

// A chain's peak memory over q's own bytes: 15.1 at 2^28 bits (483 MB), 15.6 at 2^26, 17 at
// 2^24 (with 3 MB of the process itself). divisor_test's mpz_powm (below 2^20 bits) holds a
// table of powers: 4.3 MB at n = 65536, 525 times q; its window grows with the exponent, so
// twice that is allowed for (not measured at the top, where a test takes hours).
constexpr double check_chain_bytes_per_q_byte = 16;
constexpr double check_powm_bytes_per_q_byte = 1100;
constexpr double check_process_bytes = 4 << 20;

// The product of the primes up to P (survivor_check): 0.0079 s at P = 2^20, 0.032 at 2^22,
// 0.125 at 2^24, 0.52 at 2^26, 32 MB at its peak there; the sieve plan: 0.0086, 0.033, 0.123,
// 0.465 s, 63 MB at 2^26. Both about linear in P.
constexpr double check_product_seconds_per_p = 7.8e-9;
constexpr double check_product_bytes_per_p = 0.5;
constexpr double check_plan_seconds_per_p = 7.0e-9;
constexpr double check_plan_bytes_per_p = 1.0;

// The survivor check of c witnesses and factors: per group of q (products of up to 2^14
// limbs), P# reduced modulo it, 0.04 s at P = 2^26 for one q, 0.36 s for a group of 4000
// limbs, 0.85 s for a full one (0.8-0.88 at n = 1285 and 65536), in proportion to P; then per
// q a reduction of the group's residue, in proportion to the group's limbs, and by q's limbs
// L in a full group: 55 us at L = 2 (20000 q at n = 61, P = 2^21: 1.21 s in all), 85 us at 3,
// 182 us at 10, 312 us at 22, 703 us at 66, 1.47 ms at 258, 3.86 ms at 1026 (2000 q at
// P = 2^20, where the group costs little). The model: 0.04 + 0.84 * (g / 2^14)^0.7 s a group
// of g limbs at 2^26, and 182 us * (L / 10)^0.7 * g / 2^14 a q (within -10% to +20% of those
// points; 20000 q at n = 61, P = 2^21: 1.13 s; at n = 1285, P = 2^26: 30.0 s, measured 29.0).
constexpr double check_group_seconds_least = 0.04;
constexpr double check_group_seconds_full = 0.84;
constexpr double check_group_growth = 0.7;
constexpr double check_q_seconds_at_10_limbs = 1.82e-4;
constexpr double check_q_growth = 0.7;

// The exact count of a range by the sieve: 0.011 s for 16 k at P = 2^26 (every prime placed
// once), then per k over 2^27 k 0.12 ns at P = 13, 0.34 at 2^14, 0.22 (n = 1285) to 0.40 ns
// (n = 61) at 2^20, 0.9 at 2^24, 1.5 (n = 61, 1285) to 2.6 ns (n = 65536) at 2^26; about
// 34 MB beside the plan at 2^26. The model: 1.6e-10 s * P, plus 2.6 ns * (P / 2^26)^0.4 a k
// but at least 0.4 ns (above every point), in 40 MiB.
constexpr double check_count_seconds_per_p = 1.6e-10;
constexpr double check_count_seconds_per_k = 2.6e-9;
constexpr double check_count_least_seconds_per_k = 4e-10;
constexpr double check_count_growth = 0.4;
constexpr double check_count_bytes = 40 << 20;

// The default of --max-seconds: a record of a default search at n <= 1285 is estimated at
// under 3 s: 2.8 s for 620 witnesses (the most an honest count of 2^14 times the survival
// fraction passes) over 2^27 - 1 k at P = 2^26, nothing built yet. Whole verifies of records
// of such searches, pinned: n = 1285, 2^27 - 1 k, 481 witnesses: 2.28 s (estimated 2.48 s,
// 130 MB against 140 MiB); n = 1279, 16383 k, 492 witnesses: 2.06 s (estimated 2.12 s). So
// 10 s leaves a loaded machine room, and refuses one witness at n = 65536 (14 s a chain).
// The whole model against whole verifies of searches' records, pinned: n = 4096, 3000 k at
// P = 2^22, 219 witnesses: 2.97 s (estimated 3.12 s); n = 16384, 300 k at 2^20, 14
// witnesses: 5.96 s (5.97 s).
constexpr double check_default_max_seconds = 10;

// No record's check may need more memory than this, whatever --max-seconds says: at 16 times
// q's bytes a chain reaches it near n = 5.3e8 (n = 2^32 - 1 would take 8 GiB), and a shared
// machine keeps room for other work (not measured: a bound, not a speed).
constexpr double check_max_bytes = 1 << 30;

}  // namespace dmcheck::tuning
