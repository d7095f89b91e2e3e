#include "modes/search_mode.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/cpu_features.hpp"
#include "common/failure.hpp"
#include "common/shell_quote.hpp"
#include "common/tuning.hpp"
#include "engines/batch_device.hpp"
#include "engines/divisor_test.hpp"
#include "engines/engine.hpp"
#include "engines/engine_table.hpp"
#include "modes/checkpoint_confirm.hpp"
#include "modes/device_feed.hpp"
#include "records/checkpoint_file.hpp"
#include "records/factor_log.hpp"
#include "records/record_file.hpp"
#include "records/result_record.hpp"
#include "run/ordered_run.hpp"
#include "run/progress.hpp"
#include "run/run_output.hpp"

namespace dmcheck {

k_range part_of(std::uint64_t begin, k_bound end, unsigned index, unsigned count) {
  const k_bound length = end - begin;
  // length <= 2^64 and count < 2^32: the products fit in 128 bits.
  return {static_cast<std::uint64_t>(begin + length * (index - 1) / count),
          begin + length * index / count};
}

namespace {

// A unit of work: a range of k, sieved and tested by one worker.
struct unit : ordered_job {
  std::uint64_t k_begin = 0;
  k_bound k_end = 0;
  bool stopped = false;      // planned after a stop request: ends the run, holds no work
  bool interrupted = false;  // a stop request came before all of it was tested
  std::uint64_t candidates = 0;
  std::vector<std::uint64_t> finds;  // ascending
  // Selected at the witness bits of [search begin, k_end), ascending k.
  std::vector<witness> witnesses;
  std::string text;  // the candidate list, when that is what is printed
};

// Rows in ascending order of their exponents, the last one serving every exponent.
template <std::size_t rows>
constexpr bool serves_every_exponent(const tuning::unit_bits_row (&table)[rows]) {
  for (std::size_t i = 1; i < rows; ++i) {
    if (table[i - 1].to_exponent >= table[i].to_exponent) return false;
  }
  return table[rows - 1].to_exponent == UINT32_MAX;
}
static_assert(serves_every_exponent(tuning::unit_bits_fast) &&
              serves_every_exponent(tuning::unit_bits_without_avx512) &&
              serves_every_exponent(tuning::unit_bits_reference));

// The row of a table of unit sizes that serves exponent n.
template <std::size_t rows>
const tuning::unit_bits_row& unit_bits_for(const tuning::unit_bits_row (&table)[rows],
                                           std::uint32_t n) {
  for (const tuning::unit_bits_row& row : table) {
    if (n <= row.to_exponent) return row;
  }
  return table[rows - 1];
}

// Bits of a class per unit (the unit is 4620 times as wide in k): some tenths of a second of
// work at the least, a few seconds at the most (the measurements are in tuning.hpp).
std::uint64_t unit_class_bits(std::uint32_t n, engine_name engine, bool print_candidates,
                              k_bound length, unsigned threads) {
  using namespace tuning;
  // A device engine's units hold several of its batches, at every exponent.
  constexpr unit_bits_row device_row{UINT32_MAX, unit_bits_least_device, unit_bits_most_device};
  const unit_bits_row& row =
      entry_of(engine).on_device         ? device_row
      : engine == engine_name::reference ? unit_bits_for(unit_bits_reference, n)
      : engine == engine_name::ifma      ? unit_bits_for(unit_bits_fast, n)
                                         : unit_bits_for(unit_bits_without_avx512, n);
  const unsigned least = print_candidates ? unit_bits_print_candidates : row.least;
  const unsigned most = print_candidates ? unit_bits_print_candidates : row.most;
  // Several units a thread where the range allows, so that the threads finish together.
  const k_bound share =
      threads > 1 ? length / wheel_modulus / (units_per_thread * threads) : length / wheel_modulus;
  std::uint64_t bits = std::uint64_t{1} << least;
  while (bits < (std::uint64_t{1} << most) && k_bound{bits} * 2 <= share) bits *= 2;
  return bits;
}

// Plans the units of the range in ascending k; the first and last are cut to the range.
class unit_source {
 public:
  // A device's failure (halted, when given) ends the planning as a stop does.
  unit_source(k_bound begin, k_bound end, k_bound width, const std::atomic<int>& stop,
              const device_feed* halted)
      : next_(begin), end_(end), width_(width), stop_(stop), halted_(halted) {}

  // Fills u with the next unit; false when it is the last.
  bool fill(unit& u) {
    u.stopped = false;
    u.interrupted = false;
    u.candidates = 0;
    u.finds.clear();
    u.witnesses.clear();
    u.text.clear();
    if (stop_.load() != 0 || (halted_ != nullptr && halted_->failed())) {
      u.stopped = true;
      u.k_begin = static_cast<std::uint64_t>(next_ < end_ ? next_ : end_ - 1);
      u.k_end = u.k_begin;
      return false;
    }
    if (next_ >= end_) {
      // Nothing left (a checkpoint of a range that was done): one empty unit ends the run.
      u.k_begin = static_cast<std::uint64_t>(end_ - 1);
      u.k_end = u.k_begin;
      return false;
    }
    u.k_begin = static_cast<std::uint64_t>(next_);
    // Units sit on multiples of their width, so that a resumed range cuts the same units.
    const k_bound aligned_end = (next_ / width_ + 1) * width_;
    u.k_end = std::min(aligned_end, end_);
    next_ = u.k_end;
    return next_ < end_;
  }

  k_bound next() const { return next_; }

 private:
  k_bound next_;
  k_bound end_;
  k_bound width_;
  const std::atomic<int>& stop_;
  const device_feed* halted_;
};

// The progress counts k from 1 on: k = 0 is no term (q = 1), and without it a range of 2^64
// k counts no more than 64 bits hold.
std::uint64_t first_counted_k(std::uint64_t k_begin) {
  return std::max<std::uint64_t>(k_begin, 1);
}

// A unit's work counted in the run's progress batch by batch, so that the status moves within
// a unit too: its candidates and the share of its k that the sieve has passed. Once the unit
// is done that share is made up to its whole length, so no k counts twice. Two relaxed adds a
// batch: a chunk of the sieve's survivors at the fast engines, about a millisecond of work at
// the reference engine. At n = 61 that is one every 0.47 ms (7.7e7 candidates of 2e9 k in
// 18,800 chunks), and the one-thread search of those 2e9 k took 8.77 s against 8.80 s
// without the counting (best of 5, pinned, on a loaded machine: the runs spread by 0.5 s).
class unit_counter {
 public:
  unit_counter(const sieve_plan& plan, run_progress& progress) : plan_(plan), progress_(progress) {}

  void start(const unit& u) {
    k_begin_ = first_counted_k(u.k_begin);
    length_ = static_cast<std::uint64_t>(u.k_end - k_begin_);
    counted_ = 0;
  }
  // After a batch of count candidates, the last of which is last_k.
  void passed(std::uint64_t last_k, std::size_t count) {
    progress_.terms_tested.fetch_add(count, std::memory_order_relaxed);
    const std::int32_t rank = plan_.class_index(static_cast<std::uint32_t>(last_k % wheel_modulus));
    // The wheel-prime terms, handed over before every class, take no share.
    if (rank < 0) return;
    count_k(unit_k_passed(length_, plan_.class_count(), static_cast<std::size_t>(rank),
                          last_k - k_begin_));
  }
  void done() { count_k(length_); }

 private:
  void count_k(std::uint64_t passed) {
    if (passed <= counted_) return;
    progress_.work_done.fetch_add(passed - counted_, std::memory_order_relaxed);
    counted_ = passed;
  }

  const sieve_plan& plan_;
  run_progress& progress_;
  std::uint64_t k_begin_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t counted_ = 0;  // of the unit's k, in the progress already
};

class unit_worker {
 public:
  // With a feed, the device tests the candidates and tester_ only confirms its hits.
  unit_worker(const sieve_plan& plan, const search_settings& settings, unsigned side_by_side,
              const std::atomic<int>& stop, run_progress& progress, device_feed* feed)
      : sieve_(plan, segment_sieve::default_segment_bits, nullptr, side_by_side),
        counter_(plan, progress),
        tester_(settings.engine, settings.n, settings.device),
        feed_(feed),
        n_(settings.n),
        key_(witness_key(settings.names.user)),
        search_begin_(settings.k_begin),
        print_candidates_(settings.print_candidates),
        stop_(stop) {
    // Between stop checks: about a millisecond of the engine's work.
    step_ = tester_.engine() == engine_name::reference
                ? static_cast<std::size_t>(std::max<std::uint64_t>(
                      1, tuning::search_stop_check_work_reference / (std::uint64_t{n_} + 1)))
                : segment_sieve::chunk_size;
  }

  engine_name engine() const { return tester_.engine(); }

  void process(unit& u) {
    if (u.stopped || u.k_begin == u.k_end) return;
    counter_.start(u);
    if (print_candidates_) {
      survivors_.clear();
      const bool whole =
          sieve_.sieve(u.k_begin, u.k_end, [&](const std::uint64_t* k, std::size_t count) {
            survivors_.insert(survivors_.end(), k, k + count);
            counter_.passed(k[count - 1], count);
            return stop_.load(std::memory_order_relaxed) == 0;
          });
      if (!whole) {
        u.interrupted = true;
        return;
      }
      std::sort(survivors_.begin(), survivors_.end());
      format_candidates(u);
      u.candidates = survivors_.size();
      counter_.done();
      return;
    }
    if (feed_ != nullptr) {
      process_on_device(u);
      return;
    }
    // Any part of the range that ends with this unit takes at least these witness bits: the
    // record of the part done after a stop, the record of the range at the end.
    const unsigned bits = witness_bits_for(u.k_end - search_begin_);
    const bool whole =
        sieve_.sieve(u.k_begin, u.k_end, [&](const std::uint64_t* k, std::size_t count) {
          divides_.resize(count);
          low_words_.resize(count);
          for (std::size_t done = 0; done < count; done += step_) {
            if (stop_.load(std::memory_order_relaxed) != 0) return false;
            const std::size_t part = std::min(step_, count - done);
            if (!tester_.test_candidates(k + done, part, divides_.data() + done,
                                         low_words_.data() + done, stop_)) {
              return false;
            }
            counter_.passed(k[done + part - 1], part);
          }
          for (std::size_t i = 0; i < count; ++i) {
            if (divides_[i] != 0) u.finds.push_back(k[i]);
            if (is_witness(low_words_[i], bits, key_)) {
              u.witnesses.push_back({k[i], low_words_[i]});
            }
          }
          u.candidates += count;
          return true;
        });
    if (!whole) {
      u.interrupted = true;
      return;
    }
    finish(u);
  }

 private:
  // The unit's candidates go to the device in batches of the feed's size as the sieve gives
  // them; its finds and witnesses are put together once every batch came back.
  void process_on_device(unit& u) {
    const unsigned bits = witness_bits_for(u.k_end - search_begin_);
    const std::size_t batch = feed_->batch_size();
    pieces_.clear();
    survivors_.clear();
    const bool whole =
        sieve_.sieve(u.k_begin, u.k_end, [&](const std::uint64_t* k, std::size_t count) {
          survivors_.insert(survivors_.end(), k, k + count);
          if (survivors_.size() >= batch) {
            std::vector<std::uint64_t> rest(survivors_.begin() + static_cast<std::ptrdiff_t>(batch),
                                            survivors_.end());
            survivors_.resize(batch);
            pieces_.push_back(feed_->send(std::move(survivors_), bits));
            survivors_ = std::move(rest);
          }
          counter_.passed(k[count - 1], count);
          return stop_.load(std::memory_order_relaxed) == 0 && !feed_->failed();
        });
    if (whole && !survivors_.empty()) pieces_.push_back(feed_->send(std::move(survivors_), bits));
    survivors_ = {};
    if (!whole || !collect(u)) {
      u.interrupted = true;
      return;
    }
    finish(u);
  }

  // A whole unit's finds and witnesses in ascending k (the sieve hands classes over one after
  // another), and its k counted.
  void finish(unit& u) {
    std::sort(u.finds.begin(), u.finds.end());
    std::sort(u.witnesses.begin(), u.witnesses.end(),
              [](const witness& a, const witness& b) { return a.k < b.k; });
    counter_.done();
  }

  // False unless every piece came back and every hit was settled.
  bool collect(unit& u) {
    for (const std::shared_ptr<device_piece>& piece : pieces_) {
      if (feed_->collect(*piece) != device_piece::state::done) return false;
      for (std::uint64_t k : piece->hits) {
        const std::optional<bool> found = tester_.confirm(k, stop_);
        if (!found) return false;
        if (*found) u.finds.push_back(k);
      }
      u.witnesses.insert(u.witnesses.end(), piece->witnesses.begin(), piece->witnesses.end());
      u.candidates += piece->count;
    }
    pieces_.clear();
    return true;
  }

  void format_candidates(unit& u) {
    const std::string suffix = "*(2^" + std::to_string(n_) + "-1)+1\n";
    u.text.reserve(survivors_.size() * (22 + suffix.size()));
    char digits[24];
    for (std::uint64_t k : survivors_) {
      u.text += "2*";
      u.text.append(digits, std::to_chars(digits, digits + sizeof digits, k).ptr);
      u.text += suffix;
    }
  }

  segment_sieve sieve_;
  unit_counter counter_;
  batch_tester tester_;
  device_feed* feed_;
  std::vector<std::shared_ptr<device_piece>> pieces_;
  std::uint32_t n_;
  std::uint64_t key_;  // of the user, who is the checkpoint's too
  std::uint64_t search_begin_;
  bool print_candidates_;
  const std::atomic<int>& stop_;
  std::size_t step_ = 1;
  std::vector<std::uint8_t> divides_;
  std::vector<std::uint64_t> low_words_;
  std::vector<std::uint64_t> survivors_;
};

// Workers beyond the CPUs add no speed, yet each holds a sieve of its own (tens of MB at a
// large sieve limit) and cuts the range into smaller units: -t 64 on 8 CPUs at n = 127 and
// P = 2^26 took 3.8 times as long as -t 8 and 1.9 GB against 0.35 GB. The output does not
// depend on the number of workers.
unsigned sieving_workers(unsigned threads) {
  return std::max(1u, std::min(threads, usable_cpus()));
}

// The usage lines of search mode, as the command line prints them after a usage error.
constexpr const char* search_usage =
    "usage: dmcheck search N KMIN KMAX [OPTIONS]\nTry 'dmcheck search --help' for more "
    "information.\n";

// A stop that came while the result log kept its record waiting (another run's lock, a full
// FIFO): the range is done, but its record is not written.
failure stopped_before_record(const search_settings& settings, int signal_number,
                              bool keeps_checkpoint) {
  std::string message = std::string("interrupted by ") + signal_name(signal_number) +
                        " while waiting to write to '" + result_log_name + "': the search of " +
                        range_text(settings.k_begin, settings.k_end) +
                        " is complete, its result record not written";
  if (keeps_checkpoint && settings.resume_command != nullptr) {
    // The checkpoint of the whole range stands: the same command writes the record.
    message +=
        "; resume with: " + settings.resume_command(settings.resume_context,
                                                    static_cast<std::uint64_t>(settings.k_end - 1));
  }
  return failure(128 + signal_number, message);
}

// Refuses, before any work, a checkpoint that could not be one: the factor log or the result
// log there would be replaced by the first save and removed at the end.
void refuse_unusable_checkpoint(const std::string& path) {
  if (const problem why = checkpoint_path_problem(
          path, {{factor_log_name, "the factor log"}, {result_log_name, "the result log"}})) {
    throw failure(exit_usage, *why, search_usage);
  }
}

// The device as the header and the record name it: its description made a name (records
// hold no control characters and at most max_name_bytes bytes).
std::string device_name(const batch_device& device) {
  std::string name = device.description();
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (name.size() > max_name_bytes) {
    std::size_t cut = max_name_bytes;
    // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name_problem(name)) name = "an OpenCL device";
  return name;
}

// The record of [settings.k_begin, k_end), all of whose work the state holds: its witnesses
// are already those of that range's witness bits.
result_record result_of(const search_settings& settings, const checkpoint& state, k_bound k_end,
                        engine_name engine, double seconds) {
  result_record r{settings.n,
                  settings.k_begin,
                  k_end,
                  settings.sieve_limit,
                  state.candidates,
                  state.factors,
                  "dmcheck " + settings.version,
                  to_string(engine),
                  "",
                  settings.threads,
                  seconds,
                  static_cast<std::int64_t>(std::time(nullptr)),
                  settings.names,
                  state.has_witnesses,
                  state.montgomery_bits,
                  witness_bits_for(k_end - settings.k_begin),
                  state.has_witnesses && !settings.names.user.empty(),
                  state.witnesses};
  if (entry_of(engine).on_device) r.device = device_name(*settings.device);
  return r;
}

// The record's line, or failure when the readers would refuse it: a search ends loudly
// rather than leave a record that no verify or coverage reads.
std::string checked_record_line(const result_record& r) {
  std::string line = record_line(r);
  if (const problem why = record_length_problem(line)) {
    throw failure(exit_failure, "result of " + range_text(r.k_begin, r.k_end) + " not saved in '" +
                                    result_log_name + "': " + *why);
  }
  return line;
}

// A checkpoint's witnesses were selected under its user's key: another user's search would
// mix two selections, and its record would take over the work of the first.
void refuse_other_user(const search_settings& settings, const checkpoint& resumed) {
  if (!resumed.has_witnesses || resumed.witness_user == settings.names.user) return;
  const auto who = [](const std::string& user) {
    return user.empty() ? std::string("no user") : "user '" + user + "'";
  };
  const std::string how = resumed.witness_user.empty()
                              ? "resume it without --user and with DMCHECK_USER unset"
                              : "resume it with --user " + shell_quoted(resumed.witness_user);
  throw failure(exit_failure, "checkpoint '" + settings.checkpoint_path +
                                  "' holds witnesses selected for " + who(resumed.witness_user) +
                                  ", and this search is for " + who(settings.names.user) + ": " +
                                  how + ", or remove it to start the range afresh");
}

// A checkpoint's witnesses can only be continued by an engine of the same Montgomery width.
void refuse_other_width(const search_settings& settings, const checkpoint& resumed, unsigned bits) {
  if (!resumed.has_witnesses || resumed.montgomery_bits == bits) return;
  std::string which;
  for (engine_name engine : engines_runnable_here()) {
    if (montgomery_bits_of(engine, settings.n) == resumed.montgomery_bits) {
      which = std::string(": resume with --engine ") + to_string(engine);
    }
  }
  if (which.empty()) which = ": resume it on a computer whose engines have that width";
  throw failure(exit_failure, "checkpoint '" + settings.checkpoint_path +
                                  "' holds witnesses of an engine of " +
                                  std::to_string(resumed.montgomery_bits) +
                                  " Montgomery bits, and this search's engine has " +
                                  std::to_string(bits) + which);
}

// Where a stopped search goes on from, and what became of its progress.
struct stop_outcome {
  std::uint64_t resume_from;
  std::string kept;  // "" or "; " and where the part done is kept, or why it could not be saved
};

// How far a stopped search got and how to go on.
std::string interrupted_by(int signal_number) {
  return std::string("interrupted by ") + signal_name(signal_number);
}

std::string stop_message(const search_settings& settings, const checkpoint& state,
                         const std::string& cause, std::uint64_t factors_found,
                         const stop_outcome& outcome) {
  std::string message = cause + ": every k below " + to_decimal(state.done_below) + " of " +
                        range_text(settings.k_begin, settings.k_end) + " done, " +
                        std::to_string(state.candidates);
  // A candidate list is printed, not tested: it has no finds.
  message += settings.print_candidates
                 ? std::string(" candidates printed")
                 : " candidates tested, " + std::to_string(factors_found) + " factors found";
  message += outcome.kept;
  if (settings.resume_command != nullptr) {
    message +=
        "; resume with: " + settings.resume_command(settings.resume_context, outcome.resume_from);
  }
  return message;
}

// The width in k of the units of a search of length k on threads workers.
k_bound unit_width(const search_settings& settings, unsigned threads, k_bound length) {
  return k_bound{wheel_modulus} * unit_class_bits(settings.n,
                                                  engine_serving(settings.engine, settings.n),
                                                  settings.print_candidates, length, threads);
}

// The feed of the search's device, when its engine has one and it tests (a candidate list
// needs none).
std::unique_ptr<device_feed> feed_for(const search_settings& settings,
                                      const std::atomic<int>& stop) {
  if (settings.print_candidates || !entry_of(engine_serving(settings.engine, settings.n)).on_device)
    return nullptr;
  batch_device& device = *settings.device;
  device_feed_settings feed;
  feed.n = settings.n;
  feed.witness_key = witness_key(settings.names.user);
  feed.batch = std::min(std::max(tuning::device_batch_least, device.preferred_batch()),
                        std::max<std::size_t>(1, device.max_batch()));
  feed.in_flight = tuning::device_in_flight;
  feed.max_in_flight = tuning::device_max_in_flight;
  return std::make_unique<device_feed>(device, feed, stop);
}

void say_resuming(const search_settings& settings, const checkpoint& state) {
  const double done = static_cast<double>(state.done_below - settings.k_begin) /
                      static_cast<double>(settings.k_end - settings.k_begin);
  if (settings.status != nullptr) settings.status->hide();
  std::fprintf(stderr,
               "dmcheck: resuming search of 2^(2^%u-1)-1 for k in %s from k = %s, %.1f%% done, "
               "%zu factors so far\n",
               settings.n, range_text(settings.k_begin, settings.k_end).c_str(),
               to_decimal(state.done_below).c_str(), 100 * done, state.factors.size());
}

// Where the search starts: afresh, or from its checkpoint. The checkpoint is locked first, so
// that a second search of it fails at once, and saved once before any work, so that one that
// cannot be written stops the search before work is lost. A stop while its finds are being
// confirmed leaves it as it was, for the same command to resume.
checkpoint start_or_resume(const search_settings& settings, bool keeps_checkpoint,
                           const std::atomic<int>& stop, std::optional<checkpoint_lock>& lock) {
  const checkpoint_search identity{settings.n, settings.k_begin, settings.k_end,
                                   settings.sieve_limit};
  const unsigned bits = montgomery_bits_of(settings.engine, settings.n);
  checkpoint state{identity, settings.version,   settings.k_begin, 0, {}, 0, true, bits,
                   {},       settings.names.user};
  if (!keeps_checkpoint) return state;
  refuse_unusable_checkpoint(settings.checkpoint_path);
  lock.emplace(settings.checkpoint_path);
  if (auto resumed = load_checkpoint(settings.checkpoint_path, identity)) {
    refuse_other_width(settings, *resumed, bits);
    refuse_other_user(settings, *resumed);
    if (confirm_checkpoint(*resumed, settings.checkpoint_path, stop) == run_end::stopped) {
      const int signal_number = stop.load();
      // Nothing of the checkpoint is taken as done until it is confirmed.
      throw failure(
          128 + signal_number,
          stop_message(settings, state, interrupted_by(signal_number), 0, {settings.k_begin, ""}));
    }
    state = std::move(*resumed);
    state.version = settings.version;
    say_resuming(settings, state);
    if (!state.has_witnesses) {
      std::fprintf(stderr,
                   "dmcheck: checkpoint '%s' holds no witnesses (an earlier version wrote it): "
                   "the record of this range will have none, and verify will call it "
                   "unverifiable\n",
                   settings.checkpoint_path.c_str());
    }
  }
  save_checkpoint(settings.checkpoint_path, state);
  return state;
}

// A search from its starting state: the units go through the ordered run, and the search
// ends complete, with its record, or stopped, with its checkpoint or a record of its part.
class range_search {
 public:
  range_search(const search_settings& settings, const std::atomic<int>& stop,
               run_progress& progress, checkpoint& state, bool keeps_checkpoint,
               std::chrono::steady_clock::time_point started)
      : settings_(settings),
        stop_(stop),
        progress_(progress),
        state_(state),
        keeps_checkpoint_(keeps_checkpoint),
        started_(started),
        earlier_seconds_(state.seconds),
        resumed_complete_(state.done_below == settings.k_end),
        last_save_(std::chrono::steady_clock::now()),
        threads_(sieving_workers(settings.threads)),
        feed_(feed_for(settings, stop)),
        source_(state.done_below, settings.k_end,
                unit_width(settings, threads_, settings.k_end - state.done_below), stop,
                feed_.get()),
        output_(settings.status, progress) {
    output_.count_earlier_finds(state_.factors.size());
    start_progress();
  }

  int run() {
    if (!build_plan()) {
      output_.stop_status();
      throw stopped();
    }
    ordered_stages<unit> stages = make_stages();
    std::atomic<bool> finished{false};
    const std::unique_ptr<unit> last = run_ordered(threads_, stages, finished);
    output_.stop_status();
    if (last->stopped || last->interrupted) throw stopped();
    if (settings_.print_candidates) {
      output_.flush();
      if (keeps_checkpoint_) remove_checkpoint(settings_.checkpoint_path);
      return exit_complete;
    }
    return complete();
  }

 private:
  double seconds_now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  // The plan takes up to 0.6 s at a large sieve limit: a stop request ends it within a
  // millisecond, and the search stops with nothing done. False when it was stopped.
  bool build_plan() {
    try {
      plan_.emplace(settings_.n, settings_.sieve_limit, [this] { return stop_.load() != 0; });
      return true;
    } catch (const sieve_plan::stopped&) {
      return false;
    }
  }

  // The engine whose width the witnesses have, which the record must name.
  engine_name engine_used() const { return engine_serving(settings_.engine, settings_.n); }

  void save() {
    state_.seconds = earlier_seconds_ + seconds_now();
    save_checkpoint(settings_.checkpoint_path, state_);
    last_save_ = std::chrono::steady_clock::now();
  }

  // What this run starts from goes first: the display, reading the counters after it, never
  // takes the checkpoint's work for this run's.
  void start_progress() {
    const std::uint64_t first = first_counted_k(settings_.k_begin);
    progress_.work_total = static_cast<std::uint64_t>(settings_.k_end - first);
    progress_.k_at_start =
        static_cast<std::uint64_t>(std::max<k_bound>(state_.done_below, first) - first);
    progress_.candidates_at_start = state_.candidates;
    progress_.work_done = progress_.k_at_start.load();
    progress_.terms_tested = state_.candidates;
    progress_.search = true;
  }

  ordered_stages<unit> make_stages() {
    ordered_stages<unit> stages;
    stages.plan = [this](unit& u) { return source_.fill(u); };
    stages.prepare = [this](const unit&, unsigned side_by_side) {
      for (unsigned i = 0; i < side_by_side; ++i) {
        workers_.push_back(std::make_unique<unit_worker>(*plan_, settings_, side_by_side, stop_,
                                                         progress_, feed_.get()));
      }
      if (!settings_.quiet && !settings_.print_candidates) print_header();
    };
    stages.process = [this](unsigned worker, unit& u) { workers_[worker]->process(u); };
    stages.print = [this](unit& u) { return print_unit(u); };
    stages.idle = [this] { output_.idle(); };
    stages.before_message = [this] { output_.hide_status(); };
    // A unit's candidate list is megabytes of text: fewer of them wait to be printed.
    if (settings_.print_candidates) {
      stages.max_in_flight =
          tuning::print_in_flight_per_thread * static_cast<std::ptrdiff_t>(threads_) +
          tuning::print_in_flight_spare;
    }
    return stages;
  }

  void print_header() {
    output_stream& out = output_.stream();
    out.put("Searching 2^(2^");
    out.put_number(settings_.n);
    out.put("-1)-1 for factors 2*k*(2^");
    out.put_number(settings_.n);
    out.put("-1)+1 with k in ");
    out.put(range_text(settings_.k_begin, settings_.k_end));
    out.put(", sieve limit ");
    out.put_number(settings_.sieve_limit);
    out.put("\nEngine: ");
    out.put(to_string(workers_.front()->engine()));
    out.put("\n");
    if (feed_ != nullptr) {
      out.put("Device: ");
      out.put(device_name(*settings_.device));
      out.put("\n");
    }
    output_.after_job();
  }

  // Prints a unit and counts it done; true when the run ends with it.
  bool print_unit(const unit& u) {
    if (u.stopped || u.interrupted) return true;
    if (settings_.print_candidates) {
      output_.write(u.text);
    } else {
      // Logged before any checkpoint counts the unit as done.
      for (std::uint64_t k : u.finds) {
        output_.write(factor_line(k, settings_.n));
        output_.record_find(k, settings_.n);
        state_.factors.push_back(k);
      }
    }
    if (state_.has_witnesses) {
      state_.witnesses.insert(state_.witnesses.end(), u.witnesses.begin(), u.witnesses.end());
      keep_witnesses(state_.witnesses, witness_bits_for(u.k_end - settings_.k_begin),
                     witness_key(state_.witness_user));
    }
    state_.candidates += u.candidates;
    state_.done_below = u.k_end;
    output_.after_job();
    // A find is saved at once, so that a crash does not make a resumed run log it twice.
    if (keeps_checkpoint_ && u.k_end < settings_.k_end &&
        (!u.finds.empty() ||
         std::chrono::duration<double>(std::chrono::steady_clock::now() - last_save_).count() >=
             settings_.checkpoint_interval)) {
      save();
    }
    return false;
  }

  // Keeps what a stopped search did, and says how far it got and how to go on.
  failure stopped() {
    output_.flush();
    stop_outcome outcome{static_cast<std::uint64_t>(state_.done_below), ""};
    if (keeps_checkpoint_) {
      try {
        save();
      } catch (const failure& error) {
        outcome.kept = std::string("; ") + error.what() + ", the one before stands";
      }
    } else if (!settings_.print_candidates && state_.done_below > settings_.k_begin) {
      // No checkpoint holds the part done: a record of its own does, so that it and the
      // resume command's range tile the range. Unsaved, it leaves the whole range to search.
      const result_record part = result_of(settings_, state_, state_.done_below, engine_used(),
                                           earlier_seconds_ + seconds_now());
      const std::string part_done =
          "; result of " + range_text(settings_.k_begin, state_.done_below);
      std::string line;
      try {
        line = checked_record_line(part);
      } catch (const failure& error) {
        outcome.kept = std::string("; ") + error.what();
        outcome.resume_from = settings_.k_begin;
      }
      if (!line.empty()) {
        if (const int error = append_record(result_log_name, line); error != 0) {
          outcome.kept =
              part_done + " not saved in '" + result_log_name + "': " + system_reason(error);
          outcome.resume_from = settings_.k_begin;
        } else {
          outcome.kept = part_done + " recorded in '" + result_log_name + "'";
        }
      }
    }
    // A device that failed ends the run as a stop does, though no one asked for it.
    const int signal_number = stop_.load();
    const bool device_failed = signal_number == 0 && feed_ != nullptr && feed_->failed();
    const std::string cause = device_failed ? "the device failed: " + feed_->failure_text()
                                            : interrupted_by(signal_number);
    return failure(device_failed ? exit_failure : 128 + signal_number,
                   stop_message(settings_, state_, cause, output_.factors_found(), outcome));
  }

  void print_summary(double seconds) {
    output_stream& out = output_.stream();
    out.put("Search of 2^(2^");
    out.put_number(settings_.n);
    out.put("-1)-1 for k in ");
    out.put(range_text(settings_.k_begin, settings_.k_end));
    out.put(" completed in ");
    out.put_number(static_cast<std::uint64_t>(seconds));
    out.put(" seconds.  ");
    out.put_number(state_.candidates);
    out.put(" candidates tested.   ");
    out.put_number(output_.factors_found());
    out.put(" factors found\n");
    if (feed_ != nullptr) print_device_use(out);
    output_.flush();
  }

  // How much of its time this run's device waited for the sieve: with more sieving threads
  // (--threads) it waits less, until the device is the bound.
  void print_device_use(output_stream& out) {
    const device_feed::usage used = feed_->used();
    char line[200];
    std::snprintf(line, sizeof line,
                  "Device: %llu candidates in %llu batches, waited for the sieve %.1f%% of %.2f "
                  "seconds with %u sieving threads\n",
                  static_cast<unsigned long long>(used.candidates),
                  static_cast<unsigned long long>(used.batches),
                  used.seconds > 0 ? 100 * used.idle_seconds / used.seconds : 0.0, used.seconds,
                  threads_);
    out.put(line);
  }

  // The summary, then the record of the whole range.
  int complete() {
    const double seconds = earlier_seconds_ + seconds_now();
    print_summary(seconds);
    const result_record result =
        result_of(settings_, state_, settings_.k_end, engine_used(), seconds);
    // Complete in the checkpoint first, then the record, then the checkpoint goes: a crash
    // between any two steps leaves the next run either the record to write or a checkpoint of
    // the whole range, whose record it writes only if it is not there yet.
    if (keeps_checkpoint_ && !resumed_complete_) save();
    const bool recorded = resumed_complete_ && already_recorded(result);
    if (const int error =
            recorded ? 0 : append_record(result_log_name, checked_record_line(result), &stop_);
        error != 0) {
      if (error == ECANCELED) {
        throw stopped_before_record(settings_, stop_.load(), keeps_checkpoint_);
      }
      std::fprintf(stderr, "dmcheck: result of %s not saved in '%s': %s\n",
                   range_text(settings_.k_begin, settings_.k_end).c_str(), result_log_name,
                   system_reason(error).c_str());
      return exit_failure;
    }
    if (keeps_checkpoint_) remove_checkpoint(settings_.checkpoint_path);
    return output_.record_lost() ? exit_failure : exit_complete;
  }

  const search_settings& settings_;
  const std::atomic<int>& stop_;
  run_progress& progress_;
  checkpoint& state_;
  const bool keeps_checkpoint_;
  const std::chrono::steady_clock::time_point started_;
  const double earlier_seconds_;
  // A checkpoint of the whole range: an earlier run finished the search but may not have got
  // its result record out, or not removed the checkpoint after it.
  const bool resumed_complete_;
  std::chrono::steady_clock::time_point last_save_;
  std::optional<sieve_plan> plan_;  // built by run(), before any unit
  const unsigned threads_;
  std::unique_ptr<device_feed> feed_;  // for a device engine
  unit_source source_;
  run_output output_;
  std::vector<std::unique_ptr<unit_worker>> workers_;
};

// A device engine's device, before any file is touched: it serves n, its kernel for n builds
// (a first build takes a second or so; a build that fails says why here, not mid-run), and
// it gives the reference engine's residues for two k.
void check_device(const search_settings& settings) {
  if (settings.print_candidates || !entry_of(engine_serving(settings.engine, settings.n)).on_device)
    return;
  const std::string engine = to_string(settings.engine);
  if (settings.device == nullptr) {
    throw failure(exit_failure, "engine " + engine + " was given no device");
  }
  batch_device& device = *settings.device;
  if (settings.n > device.max_exponent()) {
    throw failure(exit_failure, device_name(device) + " serves exponents up to " +
                                    std::to_string(device.max_exponent()) + ", not " +
                                    std::to_string(settings.n) +
                                    ": search it with --engine scalar");
  }
  device.prepare(settings.n);
  if (const auto k = device_residue_mismatch(device, settings.n,
                                             montgomery_bits_of(settings.engine, settings.n))) {
    throw failure(exit_failure, device_name(device) +
                                    " failed its start-up check: x for k = " + std::to_string(*k) +
                                    " at n = " + std::to_string(settings.n) + " is not GMP's");
  }
}

}  // namespace

int search_range(const search_settings& settings, const std::atomic<int>& stop,
                 run_progress& progress) {
  const auto started = std::chrono::steady_clock::now();
  check_device(settings);
  // A candidate list is all a --print-candidates run leaves: no checkpoint, record or log.
  const bool keeps_checkpoint = !settings.checkpoint_path.empty() && !settings.print_candidates;
  std::optional<checkpoint_lock> lock;
  checkpoint state = start_or_resume(settings, keeps_checkpoint, stop, lock);
  return range_search(settings, stop, progress, state, keeps_checkpoint, started).run();
}

}  // namespace dmcheck
