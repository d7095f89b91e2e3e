// The machinery shared by every kind of run: a source plans jobs in order, worker threads
// process them side by side, and each is printed strictly in the order it was planned, so
// that the output is byte for byte what one thread doing one job after another prints.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/failure.hpp"
#include "common/tuning.hpp"

namespace dmcheck {

// A terminal sees output at least this often, whatever the jobs cost.
inline constexpr auto terminal_flush_interval =
    std::chrono::milliseconds(tuning::terminal_flush_milliseconds);

// What the machinery needs of a job; each kind of run adds its own fields.
struct ordered_job {
  std::uint64_t sequence = 0;
  bool last = false;           // the source plans nothing after this one
  std::exception_ptr failure;  // of planning or processing, rethrown when its turn comes
};

template <typename Job>
struct ordered_stages {
  // Fills the next job, in order and never concurrently. Returns false when nothing is to be
  // planned after it.
  std::function<bool(Job&)> plan;
  // Once the first job is planned and before any thread starts: room for the run, mapped
  // while no thread faults pages in (16 threads faulting in memory mapped meanwhile stalled
  // each other on the address space's lock: 4M terms at n = 61 went from 0.08 s to 0.16 s).
  // Called with the first job, how many workers there will be and the jobs in flight.
  std::function<void(const Job& first, unsigned workers)> prepare;
  // Makes a job ready for reuse as one of the jobs in flight (its buffers at full size).
  std::function<void(Job&)> reserve;
  // Works on a job; side by side on the workers, each with its own index.
  std::function<void(unsigned worker, Job&)> process;
  // Prints a processed job, in order, one at a time. Returns true when the run ends with it.
  std::function<bool(Job&)> print;
  // While nothing is printed, at least every terminal_flush_interval.
  std::function<void()> idle;
  // Said before a message on standard error (the live status clears its line).
  std::function<void()> before_message;
  // Jobs between planning and printing at most, when jobs are large (0: the default).
  std::ptrdiff_t max_in_flight = 0;
};

namespace ordered_detail {

// Processed jobs come back for reuse: their buffers keep their capacity, so a long run does
// not map and unmap fresh memory for every job.
template <typename Job>
class job_pool {
 public:
  std::unique_ptr<Job> get() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<Job>();
    auto job = std::move(free_.back());
    free_.pop_back();
    return job;
  }
  void add(std::size_t count, const std::function<void(Job&)>& reserve) {
    std::vector<std::unique_ptr<Job>> made(count);
    for (auto& job : made) {
      job = std::make_unique<Job>();
      if (reserve) reserve(*job);
    }
    std::lock_guard lock(mutex_);
    for (auto& job : made) free_.push_back(std::move(job));
  }
  void put(std::unique_ptr<Job> job) {
    job->failure = nullptr;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(job));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> free_;
};

// Prints processed jobs strictly in order. Whichever thread hands in the job that is next
// prints it, and every later one that is ready, while no other thread prints: no thread is
// woken to print. (A printing thread of its own, woken by the workers, waited up to 8 ms for
// a CPU with 16 workers busy on 16 CPUs, while the jobs behind it took up every slot and the
// workers ran dry.)
template <typename Job>
class in_order_printer {
 public:
  in_order_printer(ordered_stages<Job>& stages, job_pool<Job>& pool,
                   std::counting_semaphore<>& free_slots, std::atomic<bool>& finished)
      : stages_(stages), pool_(pool), free_slots_(free_slots), finished_(finished) {}

  void hand_in(std::unique_ptr<Job> job) {
    std::unique_lock lock(mutex_);
    const std::uint64_t sequence = job->sequence;
    ready_.emplace(sequence, std::move(job));
    print_ready(lock);
  }

  // Waits for the job that ends the run, which is returned, unless printing failed; a
  // terminal meanwhile sees what is printed at least every terminal_flush_interval.
  std::unique_ptr<Job> wait_for_end() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      if (ended_.wait_for(lock, terminal_flush_interval) == std::cv_status::timeout && !printing_ &&
          !finished_) {
        printing_ = true;
        lock.unlock();
        try {
          if (stages_.idle) stages_.idle();
        } catch (...) {
          failure_ = std::current_exception();
        }
        lock.lock();
        printing_ = false;
        if (failure_) {
          finished_ = true;
        } else {
          print_ready(lock);
        }
      }
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(last_);
  }

 private:
  void print_ready(std::unique_lock<std::mutex>& lock) {
    if (printing_) return;  // that thread prints this job too, if it is the next
    printing_ = true;
    // Slots go back a few at a time: each release wakes a waiting worker (see tuning.hpp).
    constexpr std::ptrdiff_t slots_at_once = tuning::slots_released_at_once;
    std::ptrdiff_t freed = 0;
    while (!finished_) {
      const auto found = ready_.find(next_);
      if (found == ready_.end()) break;
      std::unique_ptr<Job> job = std::move(found->second);
      ready_.erase(found);
      lock.unlock();
      bool ends_run = true;
      try {
        if (job->failure) std::rethrow_exception(job->failure);
        ends_run = stages_.print(*job) || job->last;
      } catch (...) {
        failure_ = std::current_exception();  // nothing more can be reported
      }
      if (!ends_run) {
        pool_.put(std::move(job));
        if (++freed == slots_at_once) {
          free_slots_.release(freed);
          freed = 0;
        }
      }
      lock.lock();
      if (ends_run) {
        last_ = std::move(job);
        finished_ = true;
        ended_.notify_all();
      }
      ++next_;
    }
    if (freed > 0) free_slots_.release(freed);
    printing_ = false;
  }

  ordered_stages<Job>& stages_;
  job_pool<Job>& pool_;
  std::counting_semaphore<>& free_slots_;
  std::atomic<bool>& finished_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, std::unique_ptr<Job>> ready_;
  std::uint64_t next_ = 0;
  bool printing_ = false;
  std::exception_ptr failure_;
  std::unique_ptr<Job> last_;
};

// Jobs between planning and printing: bounds memory whatever the run's length, yet leaves
// room for a worker that the system preempts (the measurement is in tuning.hpp); most > 0
// bounds it further.
inline std::ptrdiff_t jobs_in_flight(unsigned threads, std::ptrdiff_t most) {
  const std::ptrdiff_t wanted =
      tuning::in_flight_per_thread * static_cast<std::ptrdiff_t>(threads) + tuning::in_flight_spare;
  std::ptrdiff_t in_flight = wanted < tuning::max_in_flight ? wanted : tuning::max_in_flight;
  if (most > 0) in_flight = std::min(in_flight, most);
  return in_flight;
}

// Plans the jobs in order, one thread at a time; nothing once the last is planned or the run
// has ended. The first job is planned before the workers start, and kept for the first
// worker that asks.
template <typename Job>
class job_planner {
 public:
  job_planner(ordered_stages<Job>& stages, job_pool<Job>& pool, const std::atomic<bool>& finished)
      : stages_(stages), pool_(pool), finished_(finished) {}

  std::unique_ptr<Job> plan() {
    std::lock_guard lock(mutex_);
    if (planned_last_ || finished_) return nullptr;
    auto job = pool_.get();
    try {
      job->last = !stages_.plan(*job);
    } catch (...) {
      job->failure = std::current_exception();
      job->last = true;
    }
    job->sequence = next_sequence_++;
    planned_last_ = job->last;
    return job;
  }

  // Before any worker starts.
  const Job& plan_first() {
    first_ = plan();
    return *first_;
  }
  bool planned_last() const { return planned_last_; }

  // The first job, to the first worker that asks; then nullptr.
  std::unique_ptr<Job> take_first() {
    std::lock_guard lock(mutex_);
    return std::move(first_);
  }

 private:
  ordered_stages<Job>& stages_;
  job_pool<Job>& pool_;
  const std::atomic<bool>& finished_;
  std::mutex mutex_;
  std::uint64_t next_sequence_ = 0;
  bool planned_last_ = false;
  std::unique_ptr<Job> first_;
};

// A worker: takes a job (once a slot is free), processes it and hands it in for printing,
// until nothing more is planned.
template <typename Job>
void work(unsigned index, ordered_stages<Job>& stages, job_planner<Job>& planner,
          std::counting_semaphore<>& free_slots, in_order_printer<Job>& printer) {
  for (;;) {
    std::unique_ptr<Job> job = planner.take_first();
    if (!job) {
      free_slots.acquire();
      job = planner.plan();
      if (!job) return;
    }
    if (!job->failure) {
      try {
        stages.process(index, *job);
      } catch (...) {
        job->failure = std::current_exception();
      }
    }
    printer.hand_in(std::move(job));
  }
}

// Makes threads [first, count), thread i running body(i) (body outlives them), onto threads.
// Stops at the first the system will not make (a process or memory limit), with its reason
// in not_started.
template <typename Body>
void add_threads(unsigned first, unsigned count, const Body& body,
                 std::vector<std::thread>& threads, std::string& not_started) {
  for (unsigned index = first; index < count; ++index) {
    try {
      threads.emplace_back([&body, index] { body(index); });
    } catch (const std::system_error& error) {
      not_started = error.code().message();
      return;
    }
  }
}

// Makes up to count threads, thread i running body(i), as add_threads does. Threads made until
// the system refuses one may take all the memory there is (under ulimit -v their stacks fill
// the address space), leaving the workers none for their own allocations, GMP's among them,
// which abort the run when they fail: tuning::thread_start_reserve_bytes of address space is
// held back while they are made, unless that would leave the run without a thread at all.
template <typename Body>
std::vector<std::thread> start_threads(unsigned count, const Body& body, std::string& not_started) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  constexpr std::size_t reserve_bytes = tuning::thread_start_reserve_bytes;
  void* const reserve =
      ::mmap(nullptr, reserve_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  add_threads(0, count, body, threads, not_started);
  if (reserve == MAP_FAILED) return threads;
  ::munmap(reserve, reserve_bytes);
  if (threads.empty()) add_threads(0, 1, body, threads, not_started);
  return threads;
}

// Waits for the job that ends the run, then for the workers. Nothing after the last job is
// printed, however much is left: no job is planned any more, and each worker gets a slot, so
// that none waits for a job that will never be printed. (Slots for the jobs in flight alone
// are too few once there are more workers than that.)
template <typename Job>
std::unique_ptr<Job> end_run(in_order_printer<Job>& printer, std::vector<std::thread>& workers,
                             std::counting_semaphore<>& free_slots, std::atomic<bool>& finished) {
  std::unique_ptr<Job> last;
  std::exception_ptr output_failure;
  try {
    last = printer.wait_for_end();
  } catch (...) {
    output_failure = std::current_exception();
  }
  finished = true;
  free_slots.release(static_cast<std::ptrdiff_t>(workers.size()));
  for (auto& worker : workers) worker.join();
  if (output_failure) std::rethrow_exception(output_failure);
  return last;
}

}  // namespace ordered_detail

// Everything on the calling thread: plan a job, process it, print it, repeat. Returns the job
// that ended the run.
template <typename Job>
std::unique_ptr<Job> run_ordered_on_this_thread(ordered_stages<Job>& stages) {
  auto job = std::make_unique<Job>();
  bool prepared = false;
  for (std::uint64_t sequence = 0;; ++sequence) {
    job->sequence = sequence;
    job->failure = nullptr;
    job->last = !stages.plan(*job);
    if (!prepared) {
      if (stages.prepare) stages.prepare(*job, 1);
      prepared = true;
    }
    stages.process(0, *job);
    if (job->failure) std::rethrow_exception(job->failure);
    if (stages.print(*job) || job->last) return job;
  }
}

// threads workers, each planning, processing and, in turn, printing jobs; the calling thread
// waits, looking after a terminal. Returns the job that ended the run; rethrows a failure of
// printing, or of a job when its turn comes. When the system will not make every thread, the
// run goes on with those it could make, saying so on standard error. finished is set once
// the run's end is known, so that a source waiting for input can give up.
template <typename Job>
std::unique_ptr<Job> run_ordered(unsigned threads, ordered_stages<Job>& stages,
                                 std::atomic<bool>& finished) {
  if (threads <= 1) return run_ordered_on_this_thread(stages);
  const std::ptrdiff_t in_flight = ordered_detail::jobs_in_flight(threads, stages.max_in_flight);
  std::counting_semaphore<> free_slots(in_flight);
  ordered_detail::job_pool<Job> pool;
  ordered_detail::in_order_printer<Job> printer(stages, pool, free_slots, finished);
  ordered_detail::job_planner<Job> planner(stages, pool, finished);

  free_slots.acquire();
  const Job& first = planner.plan_first();
  if (stages.prepare && !first.failure) stages.prepare(first, threads);
  if (!planner.planned_last()) pool.add(static_cast<std::size_t>(in_flight) - 1, stages.reserve);

  // No worker starts before every thread is made: a thread's stack is mapped memory too, and
  // made while the first workers faulted in their first pages, the last worker started up to
  // 30 ms late.
  std::latch all_started(1);
  std::string not_started;  // why a thread could not be made
  const auto worker = [&](unsigned index) {
    all_started.wait();
    ordered_detail::work(index, stages, planner, free_slots, printer);
  };
  std::vector<std::thread> workers = ordered_detail::start_threads(threads, worker, not_started);
  if (workers.empty()) {
    all_started.count_down();
    throw failure(exit_failure, "cannot start a worker thread: " + not_started);
  }
  if (workers.size() < threads) {
    // The run goes on with the threads it has.
    if (stages.before_message) stages.before_message();
    std::fprintf(stderr, "dmcheck: started %zu of %u threads (%s); going on with %zu\n",
                 workers.size(), threads, not_started.c_str(), workers.size());
  }
  all_started.count_down();
  return ordered_detail::end_run(printer, workers, free_slots, finished);
}

}  // namespace dmcheck
