#include "modes/list_mode.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/outcome.hpp"
#include "common/shell_quote.hpp"
#include "common/tuning.hpp"
#include "engines/batch_device.hpp"
#include "engines/engine.hpp"
#include "engines/engine_table.hpp"
#include "input/list_reader.hpp"
#include "input/term_line.hpp"
#include "records/factor_log.hpp"
#include "run/ordered_run.hpp"
#include "run/output.hpp"
#include "run/run_output.hpp"

namespace dmcheck {
namespace {

// Why a batch ended; every kind but full ends the run.
enum class batch_end { full, end_of_list, malformed_line, mixed_exponent, read_error, stopped };

struct find {
  std::uint64_t k;
  std::size_t text_end;  // the factor line ends here in the batch's text
};

// Terms in a chunk of this many bytes, for making room once: typical terms take 24 bytes or
// more. Chunks differ by a few bytes, so the count is rounded up to whole steps (see
// tuning.hpp for why).
std::size_t room_in_terms(std::size_t chunk_bytes) {
  constexpr std::size_t step = tuning::batch_room_step;
  return (chunk_bytes + step - 1) / step * step / tuning::min_term_bytes + 1;
}

// One chunk of whole reads of the list, and once tested, exactly what a line-by-line run
// prints for it. What only the testing needs stays with the worker, whose buffers are reused
// batch after batch and stay in its cache: fresh memory is slow here (16 threads touching
// their first pages at once took twice as long per batch).
struct batch : ordered_job {
  std::optional<list_range> range;  // for the worker to read; otherwise input holds the chunk
  byte_buffer input;
  std::optional<std::uint32_t> n;       // the list's exponent, once the reader has seen it
  bool starts_list = false;             // holds the list's first term: the header precedes it
  run_end tested = run_end::completed;  // stopped: before all its terms were tested
  batch_end end = batch_end::full;
  std::string stop_text;  // the malformed read, or the read error's message
  // Filled by a worker.
  std::uint64_t bytes = 0;  // of the list, in this chunk
  std::uint64_t terms = 0;
  std::string text;
  std::vector<find> finds;
  std::uint64_t lines_done = 0;  // input lines read completely in this batch

  // Made once: a recycled batch then never grows and frees its text again.
  void reserve(std::size_t chunk_bytes) { text.reserve(room_in_terms(chunk_bytes) * 29 + 256); }
};

// The rows of tuning::batch_terms in ascending order of their exponents.
constexpr bool batch_terms_ascend() {
  const auto& rows = tuning::batch_terms;
  for (std::size_t i = 1; i < std::size(rows); ++i) {
    if (rows[i - 1].to_exponent >= rows[i].to_exponent) return false;
  }
  return true;
}
static_assert(batch_terms_ascend());

// Input bytes per batch: a few milliseconds of work (the measurements are in tuning.hpp).
std::size_t chunk_target(engine_name engine, std::uint32_t n) {
  using namespace tuning;
  const bool fast = select_kernel(engine, n) != nullptr || entry_of(engine).on_device;
  std::size_t terms = 1;
  for (const batch_terms_row& row : batch_terms) {
    if (n <= row.to_exponent) {
      terms = fast ? row.fast : row.reference;
      break;
    }
  }
  const std::size_t bytes = terms * batch_bytes_per_term;
  return bytes > min_batch_bytes ? bytes : min_batch_bytes;
}

class batch_reader {
 public:
  batch_reader(const run_settings& settings, const std::atomic<int>& stop,
               const std::atomic<bool>& cancelled)
      : list_(settings.list_path, &stop, &cancelled),
        engine_(settings.engine),
        threads_(settings.threads),
        stop_(stop),
        cancelled_(cancelled) {}

  const list_reader& list() const { return list_; }

  std::optional<std::uint32_t> exponent() const { return exponent_; }

  // The most bytes a chunk of this list holds from now on.
  std::size_t chunk_room() const { return target_ + max_chunk_overshoot; }

  static void set_end(batch& b, chunk_end end) {
    switch (end) {
      case chunk_end::more:
        b.end = batch_end::full;
        break;
      case chunk_end::last:
        b.end = batch_end::end_of_list;
        break;
      case chunk_end::failed:
        b.end = batch_end::read_error;
        break;
      case chunk_end::stopped:
        b.end = batch_end::stopped;
        break;
    }
  }

  // Fills b with the next chunk. Until the list's exponent is known the reader looks at the
  // chunk's first non-blank read itself, so that every later batch can be checked for
  // mixed exponents on its own.
  void fill(batch& b) {
    b.starts_list = false;
    b.end = batch_end::full;
    if (stop_.load() != 0 || cancelled_.load()) {
      b.range.reset();
      b.input.clear();
      b.end = batch_end::stopped;
      b.n = exponent_;
      return;
    }
    const std::size_t target = tapered(target_);
    if (list_.reads_ranges()) {
      // Only the range is planned here: the worker reads it, so that reading the list is
      // spread over every thread (one thread reading it all took 70 ms of a 110 ms run).
      if (!b.range) b.range.emplace();
      set_end(b, list_.next_range(*b.range, target));
      if (!exponent_) {
        // The list's exponent must be known before batches are classified on their own.
        if (list_.read_range(*b.range, b.input, b.stop_text) == chunk_end::failed) {
          b.end = batch_end::read_error;
        }
        b.range.reset();
      }
    } else {
      b.range.reset();
      set_end(b, list_.next_chunk(b.input, target));
      if (b.end == batch_end::read_error) b.stop_text = list_.error();
    }
    if (!exponent_) {
      for_each_read(b.input.view(), [&](std::string_view read) {
        const classified_line line = classify_line(read);
        if (line.kind == line_kind::blank) return true;
        if (line.kind == line_kind::term) {
          exponent_ = line.value.n;
          target_ = chunk_target(engine_, *exponent_);
          b.starts_list = true;
        } else if (b.end == batch_end::full) {
          // The worker stops at this line; nothing after it is read.
          b.end = batch_end::malformed_line;
        }
        return false;
      });
    }
    b.n = exponent_;
  }

 private:
  // Near the end of a list of known size batches shrink, so that the workers finish together
  // instead of all waiting for the one with the last full batch (measured: see tuning.hpp).
  std::size_t tapered(std::size_t target) const {
    if (threads_ <= 1 || !list_.size() || !list_.reads_ranges()) return target;
    constexpr std::size_t smallest = tuning::taper_min_batch_bytes;
    const std::uint64_t planned = list_.bytes_planned();
    const std::uint64_t left = *list_.size() > planned ? *list_.size() - planned : 0;
    const std::uint64_t share = left / (tuning::taper_batches_per_thread * threads_);
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(share, std::min(target, smallest), target));
  }

  list_reader list_;
  engine_name engine_;
  unsigned threads_;
  const std::atomic<int>& stop_;
  const std::atomic<bool>& cancelled_;
  std::optional<std::uint32_t> exponent_;
  std::size_t target_ = tuning::min_batch_bytes;  // bytes a batch, until the exponent is known
};

void append_number(std::string& text, std::uint64_t value) {
  char digits[20];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

class batch_worker {
 public:
  batch_worker(const list_reader& list, engine_name engine, batch_device* device, bool quiet,
               const std::atomic<int>& stop)
      : list_(list), engine_(engine), device_(device), quiet_(quiet), stop_(stop) {}

  // Makes room for chunks of chunk_bytes and, if the exponent is known, the engine.
  void prepare(std::size_t chunk_bytes, std::optional<std::uint32_t> n) {
    range_input_.reserve(chunk_bytes);
    reserve_terms(room_in_terms(chunk_bytes));
    if (n && !tester_) make_tester(*n);
  }

  // The tester of the list's exponent; a device engine's device first gives the reference
  // engine's residues for two k, as a search's does before it starts.
  void make_tester(std::uint32_t n) {
    tester_.emplace(engine_, n, device_);
    if (device_ == nullptr || !entry_of(tester_->engine()).on_device) return;
    if (const auto k = device_residue_mismatch(*device_, n, tester_->montgomery_bits())) {
      throw failure(exit_failure,
                    device_->description() + " failed its start-up check: x for k = " +
                        std::to_string(*k) + " at n = " + std::to_string(n) + " is not GMP's");
    }
  }

  // Classifies the batch's reads up to the first malformed line or foreign exponent, tests
  // its terms and formats what a line-by-line run prints for them.
  void process(batch& b) {
    const byte_buffer* chunk = &b.input;
    if (b.range) {
      if (list_.read_range(*b.range, range_input_, b.stop_text) == chunk_end::failed) {
        b.end = batch_end::read_error;
      }
      chunk = &range_input_;
    }
    b.bytes = chunk->size();
    reserve_terms(room_in_terms(chunk->size()));
    b.reserve(chunk->size());
    classify(b, chunk->view());
    b.tested = test(b);
    if (b.tested == run_end::completed) format(b, chunk->view());
  }

 private:
  void reserve_terms(std::size_t terms) {
    k_.reserve(terms);
    k_digits_.reserve(terms);
    divides_.reserve(terms);
  }

  void classify(batch& b, std::string_view chunk) {
    k_.clear();
    k_digits_.clear();
    b.lines_done = 0;
    for (std::string_view rest = chunk; !rest.empty();) {
      std::size_t length;
      const classified_line line = parser_.classify_next(rest, length);
      const std::string_view read = rest.substr(0, length);
      rest.remove_prefix(length);
      if (read.back() == '\n') ++b.lines_done;
      if (line.kind == line_kind::blank) continue;
      if (line.kind == line_kind::malformed) {
        b.end = batch_end::malformed_line;
        // Shown as a C string shows it: as far as the first NUL byte.
        b.stop_text = std::string(read.substr(0, read.find('\0')));
        break;
      }
      if (line.value.n != *b.n) {
        b.end = batch_end::mixed_exponent;
        break;
      }
      k_.push_back(line.value.k);
      k_digits_.push_back({static_cast<std::uint32_t>(line.k_digits.data() - chunk.data()),
                           static_cast<std::uint32_t>(line.k_digits.size())});
    }
    b.terms = k_.size();
  }

  // In steps that look at the stop request in between: a batch of slow terms must not keep
  // an interrupted run waiting (see tuning.hpp).
  run_end test(const batch& b) {
    divides_.assign(k_.size(), 0);
    if (k_.empty()) return run_end::completed;
    if (!tester_) make_tester(*b.n);
    // In 64 bits: n + 1 wraps to 0 in 32 at n = 2^32 - 1.
    const std::uint64_t width = std::uint64_t{*b.n} + 1;
    const std::size_t step = tester_->engine() == engine_name::reference
                                 ? static_cast<std::size_t>(std::max<std::uint64_t>(
                                       1, tuning::list_stop_check_work_reference / width))
                                 : static_cast<std::size_t>(std::max<std::uint64_t>(
                                       tuning::list_stop_check_min_terms_fast,
                                       tuning::list_stop_check_work_fast / width));
    for (std::size_t done = 0; done < k_.size(); done += step) {
      if (stop_.load(std::memory_order_relaxed) != 0) return run_end::stopped;
      const std::size_t count = std::min(step, k_.size() - done);
      if (!tester_->test(k_.data() + done, count, divides_.data() + done, &stop_)) {
        return run_end::stopped;
      }
    }
    return run_end::completed;
  }

  void format(batch& b, std::string_view chunk) {
    b.text.clear();
    b.finds.clear();
    if (b.starts_list) {
      b.text += "Testing terms to see if they divide 2^(2^";
      append_number(b.text, *b.n);
      b.text += "-1)-1\n";
    }
    // Written through a pointer into room made beforehand: appending piece by piece to the
    // string cost a tenth of a whole run at n = 61.
    constexpr std::size_t progress_line_room = 8 + 20 + 1;
    constexpr std::size_t factor_line_room = 128;
    std::size_t finds = 0;
    for (std::uint8_t divides : divides_) finds += divides;
    const std::size_t start = b.text.size();
    b.text.resize(start + (quiet_ ? 0 : k_.size() * progress_line_room) + finds * factor_line_room);
    char* out = b.text.data() + start;
    for (std::size_t i = 0; i < k_.size(); ++i) {
      if (!quiet_) {
        std::memcpy(out, "testing ", 8);
        out += 8;
        const digits_at digits = k_digits_[i];
        if (digits.length != 0) {
          std::memcpy(out, chunk.data() + digits.offset, digits.length);
          out += digits.length;
        } else {
          out = std::to_chars(out, out + 20, k_[i]).ptr;
        }
        *out++ = '\n';
      }
      if (divides_[i] != 0) {
        const std::string line = factor_line(k_[i], *b.n);
        std::memcpy(out, line.data(), line.size());
        out += line.size();
        b.finds.push_back({k_[i], static_cast<std::size_t>(out - b.text.data())});
      }
    }
    b.text.resize(static_cast<std::size_t>(out - b.text.data()));
  }

  // Where k stands in the chunk as written, when that prints k (length 0: format it).
  struct digits_at {
    std::uint32_t offset;
    std::uint32_t length;
  };

  const list_reader& list_;
  engine_name engine_;
  batch_device* device_;
  bool quiet_;
  const std::atomic<int>& stop_;
  std::optional<batch_tester> tester_;
  term_line_parser parser_;  // remembers the list's line shape from batch to batch
  byte_buffer range_input_;
  std::vector<std::uint64_t> k_;
  std::vector<digits_at> k_digits_;
  std::vector<std::uint8_t> divides_;
};

// Prints and logs tested batches in input order, then the run's end.
class batch_writer {
 public:
  batch_writer(const run_settings& settings, run_progress& progress)
      : progress_(progress),
        output_(settings.status, progress),
        stdin_command_(settings.stdin_command),
        start_time_(std::time(nullptr)) {}

  run_output& output() { return output_; }

  void emit(const batch& b) {
    std::size_t done = 0;
    for (const find& f : b.finds) {
      output_.write(std::string_view(b.text).substr(done, f.text_end - done));
      done = f.text_end;
      output_.record_find(f.k, *b.n);
    }
    output_.write(std::string_view(b.text).substr(done));
    terms_tested_ += b.terms;
    lines_done_ += b.lines_done;
    bytes_done_ += b.bytes;
    progress_.terms_tested = terms_tested_;
    progress_.work_done = bytes_done_;
    output_.after_job();
  }

  // The run's end after its last batch; the summary waits for summarise().
  int finish(const batch& last, const std::string& list_path, int signal_number) {
    output_.stop_status();
    output_stream& out = output_.stream();
    switch (last.end) {
      case batch_end::malformed_line:
        out.put("Could not parse line ");
        out.put(last.stop_text);
        out.put(" from input file");
        output_.flush();
        return exit_bad_input;
      case batch_end::mixed_exponent:
        out.put("Input file has mixed n\n");
        output_.flush();
        return exit_bad_input;
      case batch_end::read_error:
        output_.flush();
        throw failure(exit_failure, last.stop_text);
      case batch_end::stopped:
        output_.flush();
        throw failure(128 + signal_number, interruption_message(list_path, signal_number));
      case batch_end::full:
      case batch_end::end_of_list:
        break;
    }
    return output_.record_lost() ? exit_failure : exit_complete;
  }

  void summarise() {
    const std::time_t elapsed = std::time(nullptr) - start_time_;
    output_stream& out = output_.stream();
    out.put("Double-Mersenne divisibility checking completed in ");
    out.put_number(static_cast<std::uint64_t>(elapsed));
    out.put(" seconds.  ");
    out.put_number(terms_tested_);
    out.put(" terms tested.   ");
    out.put_number(output_.factors_found());
    out.put(" factors found");
    output_.flush();
  }

 private:
  std::string interruption_message(const std::string& list_path, int signal_number) const {
    const std::uint64_t next_line = lines_done_ + 1;
    std::string message = std::string("interrupted by ") + signal_name(signal_number) + ": " +
                          std::to_string(lines_done_) + " input lines fully processed, " +
                          std::to_string(terms_tested_) + " terms tested, " +
                          std::to_string(output_.factors_found()) + " factors found; resume with: ";
    if (list_path == "-") {
      message += "the same input from its line " + std::to_string(next_line) + " on, into " +
                 stdin_command_;
    } else {
      // "--": a path that starts with "-" would be taken for an option of tail, which would
      // then fail and leave the pipe's dmcheck an empty list, ending with status 0.
      message += "tail -n +" + std::to_string(next_line) + " -- " + shell_quoted(list_path) +
                 " | " + stdin_command_;
    }
    return message;
  }

  run_progress& progress_;
  run_output output_;
  std::string stdin_command_;
  std::time_t start_time_;
  std::uint64_t terms_tested_ = 0;
  std::uint64_t lines_done_ = 0;
  std::uint64_t bytes_done_ = 0;
};

}  // namespace

int check_list(const run_settings& settings, const std::atomic<int>& stop, run_progress& progress) {
  std::atomic<bool> finished{false};
  batch_reader reader(settings, stop, finished);
  batch_writer writer(settings, progress);
  progress.work_total = reader.list().size().value_or(0);
  std::vector<std::unique_ptr<batch_worker>> workers;

  ordered_stages<batch> stages;
  stages.plan = [&](batch& b) {
    reader.fill(b);
    return b.end == batch_end::full;
  };
  // The first batch tells the list's exponent, and with it how large batches are: each
  // worker's buffers and its engine are made before any thread starts.
  stages.prepare = [&](const batch&, unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      workers.push_back(std::make_unique<batch_worker>(reader.list(), settings.engine,
                                                       settings.device, settings.quiet, stop));
      workers.back()->prepare(reader.chunk_room(), reader.exponent());
    }
  };
  stages.reserve = [&](batch& b) {
    b.reserve(reader.chunk_room());
    if (!reader.list().reads_ranges()) b.input.reserve(reader.chunk_room());
  };
  stages.process = [&](unsigned worker, batch& b) { workers[worker]->process(b); };
  stages.print = [&](batch& b) {
    if (b.tested == run_end::stopped) {
      // Not all of it was tested: none of it is printed, and the run resumes from it.
      b.end = batch_end::stopped;
      return true;
    }
    writer.emit(b);
    return b.end != batch_end::full;
  };
  stages.idle = [&] { writer.output().idle(); };
  stages.before_message = [&] { writer.output().hide_status(); };

  // One device takes one list at a time: its batches then need no lock.
  const unsigned threads = settings.device != nullptr ? 1 : settings.threads;
  const std::unique_ptr<batch> last = run_ordered(threads, stages, finished);
  const int status = writer.finish(*last, settings.list_path, stop.load());
  if (last->end == batch_end::end_of_list) writer.summarise();
  return status;
}

}  // namespace dmcheck
