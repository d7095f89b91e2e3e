/*
 * Tests candidates k for an exponent n on one OpenCL device, through a single command queue that
 * all operations share. submit queues the upload, the kernel and the first reads without waiting
 * and hands out a ticket; wait takes that ticket, fetches what the first reads missed and returns
 * sorted results. scan and residues do the same work in one blocking call. Kernels are built on
 * first use for each limb count, and buffers travel in slots that pass from a free list to the
 * batches in flight and back. An error reported through check ends the engine: its text is kept,
 * batches in flight are dropped, and submit, wait, scan and residues throw it from then on.
 */
#include "engines/engine_opencl.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/contract.hpp"
#include "common/failure.hpp"
#include "common/tuning.hpp"
#include "device/opencl_devices.hpp"
#include "device/opencl_error.hpp"
#include "device/opencl_program.hpp"
#include "engines/kernel.hpp"
#include "engines/opencl_source.hpp"

namespace dmcheck {
namespace {

// The kernels of one limb count.
struct limb_program {
  opencl_built_program built;
  opencl_kernel search, scan, residues;
  // At least 1, because enqueue divides by it when it rounds up the global size.
  std::size_t group = 1;  // work-items per work-group
  unsigned lanes = 1;     // candidates a work-item tests
};

// The buffers of one batch in flight, reused by later batches.
struct batch_slot {
  // Candidates every device buffer here has room for. It stays fixed for the slot's life, while
  // count changes with each batch.
  std::size_t capacity = 0;
  // scan borrows hits and witness_x64 for its own outputs, so their sizes must also cover its one
  // byte and one 64-bit word per candidate.
  opencl_buffer k, counters, hits, witness_index, witness_x64;
  // A copy of the caller's candidates. The upload does not block, so the source must outlive
  // submit, which the caller's span need not do.
  std::vector<std::uint64_t> k_host;
  // zero is the source that resets the device counters before each batch and must stay zero;
  // counts receives them back, hits in [0] and witnesses in [1]. The queue reads and writes both
  // by address, so a slot in use must not move, which is why slots are held through unique_ptr.
  std::array<cl_uint, 2> zero{}, counts{};
  // The first entries are read with the counters, before anyone waits: as many as the batch
  // is expected to give, so that a second read is rare.
  std::vector<cl_uint> hits_host, witness_index_host;
  // Entry i belongs with entry i of witness_index_host, so the two are always resized and read
  // over the same range.
  std::vector<cl_ulong> witness_x64_host;
  // hits_read and witnesses_read are how many entries submit asked for, not how many are valid:
  // wait compares them with counts to find valid entries and to decide on a second read.
  std::size_t count = 0, hits_read = 0, witnesses_read = 0;
  // Event of the batch's last read; null for an empty batch, which queues no commands.
  opencl_event done;
};

// Candidates a work-item of the device's kernels of `limbs` limbs tests: on a CPU as
// tuning.hpp says, 1 elsewhere (a GPU's threads are its lanes). DMCHECK_OPENCL_LANES (1, 2,
// 4, 8 or 16) sets it for tests, which run on PoCL's CPU device only, so that they reach
// every form of the kernel.
unsigned lanes_for(const opencl_device& device, unsigned limbs) {
  // The variable is looked at before the device type, so it applies to whatever device is open.
  // The match is on the exact text: "8" is accepted, while "08", " 8" and an empty value throw.
  if (const char* chosen = std::getenv("DMCHECK_OPENCL_LANES")) {
    const std::string text = chosen;
    for (unsigned lanes : {1u, 2u, 4u, 8u, 16u}) {
      if (text == std::to_string(lanes)) return lanes;
    }
    throw failure(exit_failure, "DMCHECK_OPENCL_LANES is '" + text + "', not 1, 2, 4, 8 or 16");
  }
  if (device.info.type != "CPU") return 1;
  return limbs < tuning::opencl_cpu_wide_limbs ? tuning::opencl_cpu_lanes
                                               : tuning::opencl_cpu_wide_lanes;
}

// Hits are rare (x = 2 by chance has probability about 2^-n); this many are read at once.
constexpr std::size_t kHitsReadAhead = 64;

// Holds one device with its context and queue. Kernel arguments and the slot lists are shared
// state without a lock, so calls must not overlap, though several batches may be in flight between
// calls.
class opencl_engine final : public batch_device {
 public:
  explicit opencl_engine(opencl_device device)
      : device_(std::move(device)),
        context_(create_opencl_context(device_)),
        queue_(create_opencl_queue(device_, context_)),
        cache_directory_(opencl_cache_directory()) {}
  // The device may still be reading or writing the host memory of batches in flight.
  ~opencl_engine() override { device_.api->Finish(queue_.get()); }
  opencl_engine(const opencl_engine&) = delete;
  opencl_engine& operator=(const opencl_engine&) = delete;

  std::string description() const override {
    return device_.info.name + " (" + device_.info.platform + ", driver " +
           device_.info.driver_version + ")";
  }
  std::uint32_t max_exponent() const override { return opencl_max_exponent; }
  // The exponent of R. It equals 32 bits for each of the kernel's limbs, since opencl_limbs gives
  // two per word: 3 words and 6 limbs both make 192.
  unsigned montgomery_bits(std::uint32_t n) const override {
    return 64 * static_cast<unsigned>(residue_words(n));
  }
  std::size_t preferred_batch() const override { return tuning::opencl_batch_candidates; }
  // submit requires batches within this limit, while scan cuts longer input into pieces of this
  // size.
  std::size_t max_batch() const override { return tuning::opencl_most_batch_candidates; }
  // Builds the kernels for n ahead of time, so that the first submit or scan does not pay for the
  // compilation.
  void prepare(std::uint32_t n) override { program_for(n); }

  ticket submit(std::uint32_t n, std::span<const std::uint64_t> k, unsigned witness_bits,
                std::uint64_t witness_key) override;
  device_batch_result wait(ticket batch) override;
  void scan(std::uint32_t n, std::span<const std::uint64_t> k, std::uint8_t* hit,
            std::uint64_t* low_words) override;

  // Not part of batch_device. The free functions at the end of the file reach this and from_cache
  // through as_opencl.
  void residues(std::uint32_t n, std::span<const std::uint64_t> k, std::uint64_t* out);
  // Only looks up and never builds, so it is false until something has called program_for with an
  // exponent of this limb count.
  bool from_cache(std::uint32_t n) const {
    const auto found = programs_.find(opencl_limbs(n));
    return found != programs_.end() && found->second.built.from_cache;
  }

 private:
  const limb_program& program_for(std::uint32_t n);
  std::unique_ptr<batch_slot> take_slot(std::size_t count);
  // Runs kernel over count work-items after setting its arguments from index 3 on (0 to 2
  // are n, the k buffer and count).
  void enqueue(const limb_program& program, const opencl_kernel& kernel, std::uint32_t n,
               const opencl_buffer& k, std::size_t count);
  void set_arg(const opencl_kernel& kernel, cl_uint index, std::size_t size, const void* value);
  // Throws the failure that ends the device's run unless code is CL_SUCCESS; every later call
  // throws it too.
  void check(cl_int code, const char* call);
  void check_not_failed() const;

  // The order of these members matters: each of context_ and queue_ is initialised from those
  // above it, and destruction runs in reverse, so slots and kernels release their OpenCL objects
  // before the queue and context go.
  opencl_device device_;
  opencl_context context_;
  opencl_queue queue_;
  std::string cache_directory_;
  // Keyed by limb count. References that program_for returns stay valid as programs are added,
  // because a std::map does not move its elements.
  std::map<unsigned, limb_program> programs_;
  std::vector<std::unique_ptr<batch_slot>> free_slots_;
  // Owns the slots whose commands may still be running; an entry leaves through wait, or with all
  // the others when check fails.
  std::map<ticket, std::unique_ptr<batch_slot>> in_flight_;
  ticket next_ticket_ = 1;
  std::string failed_;  // the failure that ended the device, or empty
};

void opencl_engine::check_not_failed() const {
  if (!failed_.empty()) throw failure(exit_failure, failed_);
}

// The order matters: the queue is drained before in_flight_ is cleared and before the throw.
// Unwinding then frees the caller's own slot or local vectors, which queued commands may have been
// using too.
void opencl_engine::check(cl_int code, const char* call) {
  if (code == CL_SUCCESS) return;
  failed_ =
      "OpenCL device " + description() + " failed (" + call + ": " + opencl_error_name(code) + ")";
  // Whatever the queue still holds may write into the batches' host memory.
  device_.api->Finish(queue_.get());
  in_flight_.clear();
  throw failure(exit_failure, failed_);
}

// Finds or builds the kernels for n. n itself is a kernel argument and only the limb count is
// compiled in, so exponents with equal limb counts share one program. The entry is added as the
// last step, so a build that throws leaves nothing behind and the next call tries again. Errors
// checked by check_opencl do not set failed_, unlike those that go through check.
const limb_program& opencl_engine::program_for(std::uint32_t n) {
  DMCHECK_EXPECTS(n >= 2 && n <= opencl_max_exponent);
  const unsigned limbs = opencl_limbs(n);
  const auto found = programs_.find(limbs);
  if (found != programs_.end()) return found->second;
  limb_program program;
  program.lanes = lanes_for(device_, limbs);
  const std::string options = "-cl-std=CL1.2 -D LIMBS=" + std::to_string(limbs) +
                              " -D LANES=" + std::to_string(program.lanes);
  const std::string_view source = opencl_kernel_source();
  program.built = build_opencl_program(
      device_, context_, source, options,
      cache_directory_.empty() ? std::string()
                               : opencl_cache_file(cache_directory_, device_, source, options));
  program.search = create_opencl_kernel(device_, program.built.program, "search");
  program.scan = create_opencl_kernel(device_, program.built.program, "scan");
  program.residues = create_opencl_kernel(device_, program.built.program, "residues");
  std::size_t most = 0;
  check_opencl(
      device_.api->GetKernelWorkGroupInfo(program.search.get(), device_.id,
                                          CL_KERNEL_WORK_GROUP_SIZE, sizeof most, &most, nullptr),
      "clGetKernelWorkGroupInfo", "cannot size the OpenCL kernel's work-groups");
  // The smaller of the device's limit for the search kernel and the tuned size, and never 0. A
  // limit of 16 gives groups of 16 when the tuned size is larger.
  program.group = std::clamp<std::size_t>(most, 1, tuning::opencl_work_group);
  return programs_.emplace(limbs, std::move(program)).first->second;
}

// Hands over the first free slot that is large enough, or makes a new one. The slot leaves the
// free list, so the caller owns it until it goes to in_flight_ or back to free_slots_; if the
// caller throws, it is simply freed.
std::unique_ptr<batch_slot> opencl_engine::take_slot(std::size_t count) {
  for (auto it = free_slots_.begin(); it != free_slots_.end(); ++it) {
    if ((*it)->capacity >= count) {
      std::unique_ptr<batch_slot> slot = std::move(*it);
      free_slots_.erase(it);
      return slot;
    }
  }
  auto slot = std::make_unique<batch_slot>();
  // Rounding up to a power of two, at least 1024, lets batches of slightly different sizes share
  // slots: 1500 candidates get a capacity of 2048, which later serves 2000 as well. An empty batch
  // gets 1024, so no buffer has size zero.
  slot->capacity = std::bit_ceil(std::max<std::size_t>(count, 1024));
  const std::size_t c = slot->capacity;
  slot->k = create_opencl_buffer(device_, context_, CL_MEM_READ_ONLY, c * sizeof(cl_ulong));
  slot->counters = create_opencl_buffer(device_, context_, CL_MEM_READ_WRITE, 2 * sizeof(cl_uint));
  // One entry per candidate, the most a batch can yield, and the same holds for the two witness
  // buffers. No batch can outgrow them, however many candidates hit.
  slot->hits = create_opencl_buffer(device_, context_, CL_MEM_WRITE_ONLY, c * sizeof(cl_uint));
  slot->witness_index =
      create_opencl_buffer(device_, context_, CL_MEM_WRITE_ONLY, c * sizeof(cl_uint));
  slot->witness_x64 =
      create_opencl_buffer(device_, context_, CL_MEM_WRITE_ONLY, c * sizeof(cl_ulong));
  return slot;
}

void opencl_engine::set_arg(const opencl_kernel& kernel, cl_uint index, std::size_t size,
                            const void* value) {
  // clSetKernelArg copies the value during the call, so callers may pass the address of a local
  // variable.
  check(device_.api->SetKernelArg(kernel.get(), index, size, value), "clSetKernelArg");
}

// Arguments from index 3 on must already be set, as they keep whatever value the kernel object
// last received. The command carries no wait list: it relies on the queue running commands in
// order, after the upload queued before it.
void opencl_engine::enqueue(const limb_program& program, const opencl_kernel& kernel,
                            std::uint32_t n, const opencl_buffer& k, std::size_t count) {
  const cl_uint n_arg = n, count_arg = static_cast<cl_uint>(count);
  cl_mem k_arg = k.get();
  set_arg(kernel, 0, sizeof n_arg, &n_arg);
  set_arg(kernel, 1, sizeof k_arg, &k_arg);
  set_arg(kernel, 2, sizeof count_arg, &count_arg);
  // A whole number of groups; the work-items past count return at once.
  const std::size_t items = (count + program.lanes - 1) / program.lanes;
  // OpenCL 1.2 requires a global size that is a multiple of the group size. With 1000 candidates,
  // 8 lanes and groups of 64, items is 125 and global is 128, so the last 3 work-items have no
  // candidates.
  const std::size_t global = (items + program.group - 1) / program.group * program.group;
  check(device_.api->EnqueueNDRangeKernel(queue_.get(), kernel.get(), 1, nullptr, &global,
                                          &program.group, 0, nullptr, nullptr),
        "clEnqueueNDRangeKernel");
}

// Queues a whole batch without blocking and returns its ticket. Every host address given to the
// queue lies in the slot, which in_flight_ then owns until wait. If a command is refused, check
// drains the queue before the slot is freed.
batch_device::ticket opencl_engine::submit(std::uint32_t n, std::span<const std::uint64_t> k,
                                           unsigned witness_bits, std::uint64_t witness_key) {
  check_not_failed();
  DMCHECK_EXPECTS(k.size() <= max_batch() && witness_bits <= 64);
  const limb_program& program = program_for(n);
  std::unique_ptr<batch_slot> slot = take_slot(k.size());
  slot->count = k.size();
  slot->k_host.assign(k.begin(), k.end());
  slot->hits_read = std::min(k.size(), kHitsReadAhead);
  // Expects one witness in 2^witness_bits candidates. The test for 64 is needed because shifting a
  // 64-bit value by its full width is undefined.
  const std::size_t expected = witness_bits >= 64 ? 0 : k.size() >> witness_bits;
  // An eighth plus 64 of margin absorbs chance variation: 2^20 candidates at 10 bits expect 1024
  // and read 1216. At 0 bits every candidate is expected, and min keeps the read within the batch.
  slot->witnesses_read = std::min(k.size(), expected + expected / 8 + 64);
  slot->done = nullptr;
  const ticket id = next_ticket_++;
  // OpenCL 1.2 rejects transfers of zero bytes and an empty global range, so an empty batch skips
  // the device. Its counts must be cleared because a reused slot still holds those of an earlier
  // batch.
  if (k.empty()) {
    slot->counts = {0, 0};
    in_flight_.emplace(id, std::move(slot));
    return id;
  }
  cl_command_queue queue = queue_.get();
  const opencl_api& api = *device_.api;
  check(api.EnqueueWriteBuffer(queue, slot->k.get(), CL_FALSE, 0, k.size() * sizeof(cl_ulong),
                               slot->k_host.data(), 0, nullptr, nullptr),
        "clEnqueueWriteBuffer");
  // Must come before the kernel, as a reused slot's counters still hold the previous batch's
  // totals.
  check(api.EnqueueWriteBuffer(queue, slot->counters.get(), CL_FALSE, 0, sizeof slot->zero,
                               slot->zero.data(), 0, nullptr, nullptr),
        "clEnqueueWriteBuffer");
  const cl_uint bits_arg = witness_bits;
  const cl_ulong key_arg = witness_key;
  cl_mem counters = slot->counters.get(), hits = slot->hits.get(),
         index = slot->witness_index.get(), x64 = slot->witness_x64.get();
  // Arguments are captured when the kernel is enqueued, so the next submit may set new ones on the
  // same kernel object while this batch is still running.
  set_arg(program.search, 3, sizeof bits_arg, &bits_arg);
  set_arg(program.search, 4, sizeof key_arg, &key_arg);
  set_arg(program.search, 5, sizeof counters, &counters);
  set_arg(program.search, 6, sizeof hits, &hits);
  set_arg(program.search, 7, sizeof index, &index);
  set_arg(program.search, 8, sizeof x64, &x64);
  enqueue(program, program.search, n, slot->k, k.size());
  // The vectors get their full size before their addresses go to the queue; resizing them later,
  // while a read is pending, could move the memory being written.
  slot->hits_host.resize(slot->hits_read);
  slot->witness_index_host.resize(slot->witnesses_read);
  slot->witness_x64_host.resize(slot->witnesses_read);
  check(api.EnqueueReadBuffer(queue, counters, CL_FALSE, 0, sizeof slot->counts,
                              slot->counts.data(), 0, nullptr, nullptr),
        "clEnqueueReadBuffer");
  check(api.EnqueueReadBuffer(queue, hits, CL_FALSE, 0, slot->hits_read * sizeof(cl_uint),
                              slot->hits_host.data(), 0, nullptr, nullptr),
        "clEnqueueReadBuffer");
  if (slot->witnesses_read > 0) {
    check(api.EnqueueReadBuffer(queue, index, CL_FALSE, 0, slot->witnesses_read * sizeof(cl_uint),
                                slot->witness_index_host.data(), 0, nullptr, nullptr),
          "clEnqueueReadBuffer");
  }
  cl_event event = nullptr;
  // The last command of the batch and the only one with an event: on an in-order queue its
  // completion means the counters, hits and indices have arrived too.
  check(api.EnqueueReadBuffer(queue, x64, CL_FALSE, 0, slot->witnesses_read * sizeof(cl_ulong),
                              slot->witness_x64_host.data(), 0, nullptr, &event),
        "clEnqueueReadBuffer");
  slot->done = own_opencl_event(device_, event);
  // Without a flush the commands could stay on the host until something waits for them, and the
  // device would idle while the caller prepares the next batch.
  check(api.Flush(queue), "clFlush");
  in_flight_.emplace(id, std::move(slot));
  return id;
}

// Blocks until the batch is done and returns its results in index order. Tickets may be redeemed
// in any order, but each only once.
device_batch_result opencl_engine::wait(ticket batch) {
  check_not_failed();
  const auto found = in_flight_.find(batch);
  if (found == in_flight_.end()) {
    throw failure(exit_failure, "OpenCL device " + description() + ": batch " +
                                    std::to_string(batch) + " is not in flight");
  }
  // The slot leaves the map first: check clears in_flight_ on failure, which would otherwise
  // destroy the slot this function is still using.
  std::unique_ptr<batch_slot> slot = std::move(found->second);
  in_flight_.erase(found);
  const opencl_api& api = *device_.api;
  if (slot->done != nullptr) {
    cl_event event = slot->done.get();
    check(api.WaitForEvents(1, &event), "clWaitForEvents");
    cl_int status = CL_COMPLETE;
    check(
        api.GetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr),
        "clGetEventInfo");
    // A command that failed while running leaves a negative error code as its status; CL_COMPLETE
    // is 0.
    if (status < 0) check(status, "the batch's commands");
  }
  const std::size_t hits = slot->counts[0], witnesses = slot->counts[1];
  // These counts become sizes and offsets for the reads below, so a value above the batch size
  // would reach past its results. Going through check ends the engine as any other device error
  // does.
  if (hits > slot->count || witnesses > slot->count) {
    check(CL_INVALID_VALUE, "more results than candidates");
  }
  cl_command_queue queue = queue_.get();
  // The rest of what the read ahead missed, blocking.
  if (hits > slot->hits_read) {
    slot->hits_host.resize(hits);
    // With 70 hits and 64 read ahead, this fetches 6 entries from byte offset 256; resize keeps
    // the 64 already there.
    check(api.EnqueueReadBuffer(queue, slot->hits.get(), CL_TRUE, slot->hits_read * sizeof(cl_uint),
                                (hits - slot->hits_read) * sizeof(cl_uint),
                                slot->hits_host.data() + slot->hits_read, 0, nullptr, nullptr),
          "clEnqueueReadBuffer");
  }
  if (witnesses > slot->witnesses_read) {
    const std::size_t from = slot->witnesses_read, more = witnesses - from;
    slot->witness_index_host.resize(witnesses);
    slot->witness_x64_host.resize(witnesses);
    // This read need not block, because the blocking read after it on the same queue returns only
    // once both are done.
    check(api.EnqueueReadBuffer(queue, slot->witness_index.get(), CL_FALSE, from * sizeof(cl_uint),
                                more * sizeof(cl_uint), slot->witness_index_host.data() + from, 0,
                                nullptr, nullptr),
          "clEnqueueReadBuffer");
    check(api.EnqueueReadBuffer(queue, slot->witness_x64.get(), CL_TRUE, from * sizeof(cl_ulong),
                                more * sizeof(cl_ulong), slot->witness_x64_host.data() + from, 0,
                                nullptr, nullptr),
          "clEnqueueReadBuffer");
  }
  device_batch_result result;
  // Cut at the count: when there are fewer hits than were read ahead, the rest of hits_host is
  // meaningless.
  result.hits.assign(slot->hits_host.begin(), slot->hits_host.begin() + hits);
  // OpenCL does not fix the order in which work-items run, so results are sorted to make the
  // outcome independent of scheduling.
  std::sort(result.hits.begin(), result.hits.end());
  result.witnesses.reserve(witnesses);
  for (std::size_t i = 0; i < witnesses; ++i) {
    result.witnesses.push_back({slot->witness_index_host[i], slot->witness_x64_host[i]});
  }
  std::sort(result.witnesses.begin(), result.witnesses.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  slot->done = nullptr;
  free_slots_.push_back(std::move(slot));
  return result;
}

// Writes one byte of hit, and one word of low_words unless it is null, per candidate. Each piece
// ends with a blocking read, so the caller's arrays are used directly and are no longer in use on
// return.
void opencl_engine::scan(std::uint32_t n, std::span<const std::uint64_t> k, std::uint8_t* hit,
                         std::uint64_t* low_words) {
  check_not_failed();
  const limb_program& program = program_for(n);
  const opencl_api& api = *device_.api;
  for (std::size_t from = 0; from < k.size(); from += max_batch()) {
    const std::size_t count = std::min(max_batch(), k.size() - from);
    std::unique_ptr<batch_slot> slot = take_slot(count);
    // The hit bytes go to the hit index buffer and the low words to the witness words: each is
    // large enough.
    check(api.EnqueueWriteBuffer(queue_.get(), slot->k.get(), CL_FALSE, 0, count * sizeof(cl_ulong),
                                 k.data() + from, 0, nullptr, nullptr),
          "clEnqueueWriteBuffer");
    cl_mem hits = slot->hits.get(), words = slot->witness_x64.get();
    set_arg(program.scan, 3, sizeof hits, &hits);
    set_arg(program.scan, 4, sizeof words, &words);
    enqueue(program, program.scan, n, slot->k, count);
    // Read even when low_words is null, since this blocking read is also what waits for the hit
    // bytes.
    std::vector<cl_ulong> low(count);
    check(api.EnqueueReadBuffer(queue_.get(), hits, CL_FALSE, 0, count, hit + from, 0, nullptr,
                                nullptr),
          "clEnqueueReadBuffer");
    check(api.EnqueueReadBuffer(queue_.get(), words, CL_TRUE, 0, count * sizeof(cl_ulong),
                                low.data(), 0, nullptr, nullptr),
          "clEnqueueReadBuffer");
    if (low_words != nullptr) std::copy(low.begin(), low.end(), low_words + from);
    free_slots_.push_back(std::move(slot));
  }
}

// Fills out with k.size() * residue_words(n) words, candidate after candidate. It makes its own
// buffers, because limbs entries per candidate would not fit those of a slot.
void opencl_engine::residues(std::uint32_t n, std::span<const std::uint64_t> k,
                             std::uint64_t* out) {
  check_not_failed();
  const limb_program& program = program_for(n);
  const unsigned limbs = opencl_limbs(n);
  const std::size_t words = residue_words(n);
  // A buffer of size zero cannot be created.
  if (k.empty()) return;
  const opencl_api& api = *device_.api;
  const opencl_buffer k_buffer =
      create_opencl_buffer(device_, context_, CL_MEM_READ_ONLY, k.size() * sizeof(cl_ulong));
  const opencl_buffer x_buffer = create_opencl_buffer(device_, context_, CL_MEM_WRITE_ONLY,
                                                      k.size() * limbs * sizeof(cl_uint));
  check(api.EnqueueWriteBuffer(queue_.get(), k_buffer.get(), CL_FALSE, 0,
                               k.size() * sizeof(cl_ulong), k.data(), 0, nullptr, nullptr),
        "clEnqueueWriteBuffer");
  cl_mem x_arg = x_buffer.get();
  set_arg(program.residues, 3, sizeof x_arg, &x_arg);
  enqueue(program, program.residues, n, k_buffer, k.size());
  std::vector<cl_uint> x(k.size() * limbs);
  check(api.EnqueueReadBuffer(queue_.get(), x_arg, CL_TRUE, 0, x.size() * sizeof(cl_uint), x.data(),
                              0, nullptr, nullptr),
        "clEnqueueReadBuffer");
  for (std::size_t i = 0; i < k.size(); ++i) {
    for (std::size_t w = 0; w < words; ++w) {
      // Joins two limbs, low one first. With 4 limbs, word 1 of candidate i comes from x[4i + 2]
      // and x[4i + 3]. Widening before the shift is required, as a 32-bit value cannot be shifted
      // by 32.
      out[i * words + w] =
          std::uint64_t{x[i * limbs + 2 * w]} | std::uint64_t{x[i * limbs + 2 * w + 1]} << 32;
    }
  }
}

// The pointer form of dynamic_cast gives null for another kind of batch_device, which the contract
// check then reports.
opencl_engine& as_opencl(batch_device& device) {
  auto* engine = dynamic_cast<opencl_engine*>(&device);
  DMCHECK_EXPECTS(engine != nullptr);
  return *engine;
}

}  // namespace

// Always even, which residues relies on when it joins limbs in pairs.
unsigned opencl_limbs(std::uint32_t n) {
  return 2 * static_cast<unsigned>(residue_words(n));
}

unsigned opencl_multiplies_per_squaring(std::uint32_t n) {
  if (n < 2 || n > opencl_max_exponent) return 0;
  const unsigned l = opencl_limbs(n);
  // The square L(L+1)/2 products (each below the diagonal once, and the L squares); each of
  // the L REDC rows m = t_i * mu and the L products m * q.
  return l * (l + 1) / 2 + l * (l + 1);
}

// An explicit index counts from 0 and takes precedence over the GPU preference. Without one,
// chosen stays 0 unless a GPU is found.
std::unique_ptr<batch_device> open_opencl_engine(std::optional<unsigned> device_index) {
  std::vector<opencl_device> devices = opencl_device_list();
  if (devices.empty()) {
    throw failure(exit_failure,
                  "the OpenCL platforms of this machine have no device: install your GPU's "
                  "OpenCL driver, or pocl-opencl-icd to run on the CPU");
  }
  std::size_t chosen = 0;
  if (device_index) {
    if (*device_index >= devices.size()) {
      throw failure(exit_failure, "there is no OpenCL device " + std::to_string(*device_index) +
                                      ": this machine has " + std::to_string(devices.size()) +
                                      " (0 to " + std::to_string(devices.size() - 1) +
                                      "; dmcheck devices lists them)");
    }
    chosen = *device_index;
  } else {
    const auto gpu = std::find_if(devices.begin(), devices.end(),
                                  [](const opencl_device& d) { return d.info.type == "GPU"; });
    if (gpu != devices.end()) chosen = static_cast<std::size_t>(gpu - devices.begin());
  }
  return std::make_unique<opencl_engine>(std::move(devices[chosen]));
}

void opencl_residues(batch_device& device, std::uint32_t n, std::span<const std::uint64_t> k,
                     std::uint64_t* residues) {
  as_opencl(device).residues(n, k, residues);
}

bool opencl_program_from_cache(batch_device& device, std::uint32_t n) {
  return as_opencl(device).from_cache(n);
}

}  // namespace dmcheck
