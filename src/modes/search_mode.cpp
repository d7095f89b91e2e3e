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

#include "common/failure.hpp"
#include "engines/engine.hpp"
#include "records/checkpoint.hpp"
#include "records/factor_log.hpp"
#include "records/record_file.hpp"
#include "records/result_record.hpp"
#include "run/ordered_run.hpp"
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
  std::string text;                  // the candidate list, when that is what is printed
};

// Bits of a class per unit (the unit is 4620 times as wide in k). A sieve() call costs a
// fixed 15 to 30 ms (the first multiple of every sieving prime in each of the 960 classes, at
// P = 2^20) plus about 0.2 ns a k, so a unit must be some tenths of a second of work at the
// least. At the most it is a few seconds, so that finds come out soon after they are made:
// 2^19 bits (2.4e9 k) take about 4.5 s at n = 61 on one thread, 2^17 (6e8 k) about 3.4 s at
// n = 127, 2^13 (3.8e7 k) about 5 s at n = 521.
std::uint64_t unit_class_bits(std::uint32_t n, bool fast_engine, bool print_candidates,
                              k_bound length, unsigned threads) {
  unsigned least = 6, most = 6;
  if (print_candidates) {
    least = most = 8;  // about 1.2M k, 48k lines (1.3 MB) a unit
  } else if (fast_engine) {
    least = n <= 64 ? 15 : n <= 128 ? 13 : n <= 700 ? 9 : 6;
    most = n <= 64 ? 19 : n <= 128 ? 17 : n <= 700 ? 13 : 10;
  } else if (n <= 2000) {
    most = 8;
  }
  // Six units a thread or more where the range allows, so that the threads finish together:
  // 6.4e9 k at n = 61 cut into 2^18-bit units kept 10 of 16 threads idle at the end (0.61
  // times the rate of 16 independent one-thread runs).
  const k_bound share =
      threads > 1 ? length / wheel_modulus / (6 * std::uint64_t{threads}) : length / wheel_modulus;
  std::uint64_t bits = std::uint64_t{1} << least;
  while (bits < (std::uint64_t{1} << most) && k_bound{bits} * 2 <= share) bits *= 2;
  return bits;
}

// Plans the units of the range in ascending k; the first and last are cut to the range.
class unit_source {
 public:
  unit_source(k_bound begin, k_bound end, k_bound width, const std::atomic<int>& stop)
      : next_(begin), end_(end), width_(width), stop_(stop) {}

  // Fills u with the next unit; false when it is the last.
  bool fill(unit& u) {
    u.stopped = false;
    u.interrupted = false;
    u.candidates = 0;
    u.finds.clear();
    u.text.clear();
    if (stop_.load() != 0) {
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
};

class unit_worker {
 public:
  unit_worker(const sieve_plan& plan, const search_settings& settings, unsigned side_by_side,
              const std::atomic<int>& stop)
      : sieve_(plan, segment_sieve::default_segment_bits, false, side_by_side),
        tester_(settings.engine, settings.n),
        n_(settings.n),
        print_candidates_(settings.print_candidates),
        stop_(stop) {
    // Between stop checks: about a millisecond of the engine's work.
    step_ =
        tester_.engine() == engine_name::reference
            ? static_cast<std::size_t>(std::max<std::uint64_t>(1, 4096 / (std::uint64_t{n_} + 1)))
            : segment_sieve::chunk_size;
  }

  engine_name engine() const { return tester_.engine(); }

  void process(unit& u) {
    if (u.stopped || u.k_begin == u.k_end) return;
    if (print_candidates_) {
      survivors_.clear();
      const bool whole =
          sieve_.sieve(u.k_begin, u.k_end, [&](const std::uint64_t* k, std::size_t count) {
            survivors_.insert(survivors_.end(), k, k + count);
            return stop_.load(std::memory_order_relaxed) == 0;
          });
      if (!whole) {
        u.interrupted = true;
        return;
      }
      std::sort(survivors_.begin(), survivors_.end());
      format_candidates(u);
      u.candidates = survivors_.size();
      return;
    }
    const bool whole =
        sieve_.sieve(u.k_begin, u.k_end, [&](const std::uint64_t* k, std::size_t count) {
          divides_.resize(count);
          for (std::size_t done = 0; done < count; done += step_) {
            if (stop_.load(std::memory_order_relaxed) != 0) return false;
            const std::size_t part = std::min(step_, count - done);
            if (!tester_.test(k + done, part, divides_.data() + done, &stop_)) return false;
          }
          for (std::size_t i = 0; i < count; ++i) {
            if (divides_[i] != 0) u.finds.push_back(k[i]);
          }
          u.candidates += count;
          return true;
        });
    if (!whole) {
      u.interrupted = true;
      return;
    }
    // The sieve hands classes over one after another: finds are printed in ascending k.
    std::sort(u.finds.begin(), u.finds.end());
  }

 private:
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
  batch_tester tester_;
  std::uint32_t n_;
  bool print_candidates_;
  const std::atomic<int>& stop_;
  std::size_t step_ = 1;
  std::vector<std::uint8_t> divides_;
  std::vector<std::uint64_t> survivors_;
};

// The CPUs this process may run on (a batch system's or taskset's share), at least one.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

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
  const std::string problem = checkpoint_path_problem(
      path, {{factor_log_name, "the factor log"}, {result_log_name, "the result log"}});
  if (!problem.empty()) throw failure(exit_usage, problem, search_usage);
}

// The record of [settings.k_begin, k_end), all of whose work the state holds.
result_record result_of(const search_settings& settings, const checkpoint& state, k_bound k_end,
                        engine_name engine, double seconds) {
  return {settings.n,
          settings.k_begin,
          k_end,
          settings.sieve_limit,
          state.candidates,
          state.factors,
          "dmcheck " + settings.version,
          to_string(engine),
          settings.threads,
          seconds,
          static_cast<std::int64_t>(std::time(nullptr))};
}

// Where a stopped search goes on from, and what of its progress could not be saved.
struct stop_outcome {
  std::uint64_t resume_from;
  std::string not_saved;  // "" or "; " and the reason
};

// How far a stopped search got and how to go on.
std::string stop_message(const search_settings& settings, const checkpoint& state,
                         int signal_number, std::uint64_t factors_found,
                         const stop_outcome& outcome) {
  std::string message = std::string("interrupted by ") + signal_name(signal_number) +
                        ": every k below " + to_decimal(state.done_below) + " of " +
                        range_text(settings.k_begin, settings.k_end) + " done, " +
                        std::to_string(state.candidates);
  // A candidate list is printed, not tested: it has no finds.
  message += settings.print_candidates
                 ? std::string(" candidates printed")
                 : " candidates tested, " + std::to_string(factors_found) + " factors found";
  message += outcome.not_saved;
  if (settings.resume_command != nullptr) {
    message +=
        "; resume with: " + settings.resume_command(settings.resume_context, outcome.resume_from);
  }
  return message;
}

}  // namespace

int search_range(const search_settings& settings, const std::atomic<int>& stop,
                 run_progress& progress) {
  const auto started = std::chrono::steady_clock::now();
  const auto seconds_now = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  // The checkpoint: locked first, so that a second search of it fails at once; saved once
  // before any work, so that one that cannot be written stops the search before work is lost.
  const checkpoint_search identity{settings.n, settings.k_begin, settings.k_end,
                                   settings.sieve_limit};
  std::optional<checkpoint_lock> lock;
  checkpoint state{identity, settings.version, settings.k_begin, 0, {}, 0};
  // A candidate list is all a --print-candidates run leaves: no checkpoint, record or log.
  const bool keeps_checkpoint = !settings.checkpoint_path.empty() && !settings.print_candidates;
  if (keeps_checkpoint) {
    refuse_unusable_checkpoint(settings.checkpoint_path);
    lock.emplace(settings.checkpoint_path);
    if (auto resumed = load_checkpoint(settings.checkpoint_path, identity)) {
      confirm_checkpoint(*resumed, settings.checkpoint_path);
      state = std::move(*resumed);
      state.version = settings.version;
      const double done = static_cast<double>(state.done_below - settings.k_begin) /
                          static_cast<double>(settings.k_end - settings.k_begin);
      if (settings.status != nullptr) settings.status->hide();
      std::fprintf(stderr,
                   "dmcheck: resuming search of 2^(2^%u-1)-1 for k in %s from k = %s, %.1f%% done, "
                   "%zu factors so far\n",
                   settings.n, range_text(settings.k_begin, settings.k_end).c_str(),
                   to_decimal(state.done_below).c_str(), 100 * done, state.factors.size());
    }
    save_checkpoint(settings.checkpoint_path, state);
  }
  const double earlier_seconds = state.seconds;
  // A checkpoint of the whole range: an earlier run finished the search but may not have got
  // its result record out, or not removed the checkpoint after it.
  const bool resumed_complete = state.done_below == settings.k_end;
  auto last_save = std::chrono::steady_clock::now();

  const sieve_plan plan(settings.n, settings.sieve_limit);
  const unsigned threads = sieving_workers(settings.threads);
  const bool fast = select_kernel(settings.engine, settings.n) != nullptr;
  const k_bound width =
      k_bound{wheel_modulus} * unit_class_bits(settings.n, fast, settings.print_candidates,
                                               settings.k_end - state.done_below, threads);
  unit_source source(state.done_below, settings.k_end, width, stop);
  run_output output(settings.status, progress);
  std::vector<std::unique_ptr<unit_worker>> workers;
  output.count_earlier_finds(state.factors.size());
  const k_bound total = settings.k_end - settings.k_begin;
  progress.list_size = static_cast<std::uint64_t>(std::min<k_bound>(total, UINT64_MAX));
  // What this run starts from goes first: the display, reading the counters after it, never
  // takes the checkpoint's work for this run's.
  progress.k_at_start = static_cast<std::uint64_t>(
      std::min<k_bound>(state.done_below - settings.k_begin, UINT64_MAX));
  progress.candidates_at_start = state.candidates;
  progress.bytes_read = progress.k_at_start.load();
  progress.terms_tested = state.candidates;
  progress.search = true;

  const auto save = [&] {
    state.seconds = earlier_seconds + seconds_now();
    save_checkpoint(settings.checkpoint_path, state);
    last_save = std::chrono::steady_clock::now();
  };

  ordered_stages<unit> stages;
  stages.plan = [&](unit& u) { return source.fill(u); };
  stages.prepare = [&](const unit&, unsigned side_by_side) {
    for (unsigned i = 0; i < side_by_side; ++i) {
      workers.push_back(std::make_unique<unit_worker>(plan, settings, side_by_side, stop));
    }
    if (!settings.quiet && !settings.print_candidates) {
      output_stream& out = output.stream();
      out.put("Searching 2^(2^");
      out.put_number(settings.n);
      out.put("-1)-1 for factors 2*k*(2^");
      out.put_number(settings.n);
      out.put("-1)+1 with k in ");
      out.put(range_text(settings.k_begin, settings.k_end));
      out.put(", sieve limit ");
      out.put_number(settings.sieve_limit);
      out.put("\nEngine: ");
      out.put(to_string(workers.front()->engine()));
      out.put("\n");
      output.after_job();
    }
  };
  stages.process = [&](unsigned worker, unit& u) { workers[worker]->process(u); };
  stages.print = [&](unit& u) {
    if (u.stopped || u.interrupted) return true;
    if (settings.print_candidates) {
      output.write(u.text);
    } else {
      // Logged before any checkpoint counts the unit as done.
      for (std::uint64_t k : u.finds) {
        output.write(factor_line(k, settings.n));
        output.record_find(k, settings.n);
        state.factors.push_back(k);
      }
    }
    state.candidates += u.candidates;
    state.done_below = u.k_end;
    progress.terms_tested = state.candidates;
    progress.bytes_read =
        static_cast<std::uint64_t>(std::min<k_bound>(u.k_end - settings.k_begin, UINT64_MAX));
    output.after_job();
    // A find is saved at once, so that a crash does not make a resumed run log it twice.
    if (keeps_checkpoint && u.k_end < settings.k_end &&
        (!u.finds.empty() ||
         std::chrono::duration<double>(std::chrono::steady_clock::now() - last_save).count() >=
             settings.checkpoint_interval)) {
      save();
    }
    return false;
  };
  stages.idle = [&] { output.idle(); };
  stages.before_message = [&] { output.hide_status(); };
  // A unit's candidate list is megabytes of text: fewer of them wait to be printed.
  if (settings.print_candidates)
    stages.max_in_flight = 2 * static_cast<std::ptrdiff_t>(threads) + 2;

  const auto engine_used = [&] {
    return workers.empty() ? engine_name::reference : workers.front()->engine();
  };
  std::atomic<bool> finished{false};
  const std::unique_ptr<unit> last = run_ordered(threads, stages, finished);
  output.stop_status();
  if (last->stopped || last->interrupted) {
    output.flush();
    stop_outcome outcome{static_cast<std::uint64_t>(state.done_below), ""};
    if (keeps_checkpoint) {
      try {
        save();
      } catch (const failure& error) {
        outcome.not_saved = std::string("; ") + error.what() + ", the one before stands";
      }
    } else if (!settings.print_candidates && state.done_below > settings.k_begin) {
      // No checkpoint holds the part done: a record of its own does, so that it and the
      // resume command's range tile the range. Unsaved, it leaves the whole range to search.
      const result_record part = result_of(settings, state, state.done_below, engine_used(),
                                           earlier_seconds + seconds_now());
      if (const int error = append_record(result_log_name, record_line(part)); error != 0) {
        outcome.not_saved = "; result of " + range_text(settings.k_begin, state.done_below) +
                            " not saved in '" + result_log_name + "': " + system_reason(error);
        outcome.resume_from = settings.k_begin;
      }
    }
    const int signal_number = stop.load();
    throw failure(128 + signal_number,
                  stop_message(settings, state, signal_number, output.factors_found(), outcome));
  }
  if (settings.print_candidates) {
    output.flush();
    if (keeps_checkpoint) remove_checkpoint(settings.checkpoint_path);
    return exit_complete;
  }
  const double seconds = earlier_seconds + seconds_now();
  output_stream& out = output.stream();
  out.put("Search of 2^(2^");
  out.put_number(settings.n);
  out.put("-1)-1 for k in ");
  out.put(range_text(settings.k_begin, settings.k_end));
  out.put(" completed in ");
  out.put_number(static_cast<std::uint64_t>(seconds));
  out.put(" seconds.  ");
  out.put_number(state.candidates);
  out.put(" candidates tested.   ");
  out.put_number(output.factors_found());
  out.put(" factors found\n");
  output.flush();

  const result_record result = result_of(settings, state, settings.k_end, engine_used(), seconds);
  // Complete in the checkpoint first, then the record, then the checkpoint goes: a crash
  // between any two steps leaves the next run either the record to write or a checkpoint of
  // the whole range, whose record it writes only if it is not there yet.
  if (keeps_checkpoint && !resumed_complete) save();
  const bool recorded = resumed_complete && already_recorded(result);
  if (const int error = recorded ? 0 : append_record(result_log_name, record_line(result), &stop);
      error != 0) {
    if (error == ECANCELED) throw stopped_before_record(settings, stop.load(), keeps_checkpoint);
    std::fprintf(stderr, "dmcheck: result of %s not saved in '%s': %s\n",
                 range_text(settings.k_begin, settings.k_end).c_str(), result_log_name,
                 system_reason(error).c_str());
    return exit_failure;
  }
  if (keeps_checkpoint) remove_checkpoint(settings.checkpoint_path);
  return output.record_lost() ? exit_failure : exit_complete;
}

}  // namespace dmcheck
