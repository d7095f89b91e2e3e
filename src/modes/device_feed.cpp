#include "modes/device_feed.hpp"

#include <algorithm>
#include <exception>

namespace dmcheck {
namespace {

// How often a thread that waits looks at the stop request: the signal handler only sets it.
constexpr std::chrono::milliseconds stop_poll{20};

double seconds_between(std::chrono::steady_clock::time_point a,
                       std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

device_feed::device_feed(batch_device& device, const device_feed_settings& settings,
                         const std::atomic<int>& stop)
    : device_(device), settings_(settings), stop_(stop) {
  batch_k_.reserve(settings_.batch);
  thread_ = std::thread([this] { run(); });
}

device_feed::~device_feed() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  thread_.join();
}

std::shared_ptr<device_piece> device_feed::send(std::vector<std::uint64_t> k,
                                                unsigned witness_bits) {
  auto piece = std::make_shared<device_piece>();
  piece->k = std::move(k);
  piece->witness_bits = witness_bits;
  std::unique_lock lock(mutex_);
  while (!failed_ && stop_.load() == 0 && queued_ >= 2 * settings_.batch) {
    done_.wait_for(lock, stop_poll);
  }
  if (failed_) {
    piece->now = device_piece::state::failed;
  } else if (stop_.load() != 0) {
    piece->now = device_piece::state::dropped;
  } else {
    queued_ += piece->k.size();
    queue_.push_back(piece);
    work_.notify_one();
  }
  return piece;
}

device_piece::state device_feed::collect(device_piece& piece) {
  std::unique_lock lock(mutex_);
  while (piece.now == device_piece::state::waiting) {
    // A batch in flight is not waited for once a stop came: it counts as not done.
    if (stop_.load() != 0) return device_piece::state::dropped;
    done_.wait_for(lock, stop_poll);
  }
  return piece.now;
}

std::string device_feed::failure_text() const {
  const std::lock_guard lock(mutex_);
  return failure_text_;
}

device_feed::usage device_feed::used() const {
  const std::lock_guard lock(mutex_);
  usage u;
  u.batches = batches_;
  u.candidates = candidates_;
  if (!started_) return u;
  const auto now = std::chrono::steady_clock::now();
  u.seconds = seconds_between(first_submit_, now);
  u.idle_seconds = idle_seconds_ + (flights_.empty() ? seconds_between(idle_since_, now) : 0);
  return u;
}

// A small batch goes at once while fewer than in_flight are on the device (it would idle
// otherwise); beyond that the queue grows to a whole batch first.
bool device_feed::may_submit() const {
  if (failed_ || queue_.empty() || flights_.size() >= settings_.max_in_flight) return false;
  return queued_ >= settings_.batch || flights_.size() < settings_.in_flight || closing_;
}

void device_feed::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_.load() != 0 && !queue_.empty()) drop_all();
    if (may_submit()) {
      submit(lock);
    } else if (!flights_.empty()) {
      finish_oldest(lock);
    } else if (closing_ && queue_.empty()) {
      return;
    } else {
      work_.wait_for(lock, stop_poll);
    }
  }
}

void device_feed::submit(std::unique_lock<std::mutex>& lock) {
  flight f;
  batch_k_.clear();
  unsigned bits = 64;
  const std::size_t room = std::max<std::size_t>(1, device_.max_batch());
  while (!queue_.empty() && batch_k_.size() < settings_.batch &&
         (batch_k_.empty() || batch_k_.size() + queue_.front()->k.size() <= room)) {
    std::shared_ptr<device_piece> piece = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= piece->k.size();
    f.slices.push_back({piece, batch_k_.size()});
    batch_k_.insert(batch_k_.end(), piece->k.begin(), piece->k.end());
    bits = std::min(bits, piece->witness_bits);
  }
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    first_submit_ = now;
  } else if (flights_.empty()) {
    idle_seconds_ += seconds_between(idle_since_, now);
  }
  ++batches_;
  candidates_ += batch_k_.size();
  done_.notify_all();  // room in the queue
  lock.unlock();
  std::string error;
  try {
    f.ticket = device_.submit(settings_.n, batch_k_, bits, settings_.witness_key);
  } catch (const std::exception& e) {
    error = e.what();
  }
  lock.lock();
  if (!error.empty()) {
    for (const slice& s : f.slices) s.piece->now = device_piece::state::failed;
    fail(error);
    return;
  }
  flights_.push_back(std::move(f));
}

void device_feed::finish_oldest(std::unique_lock<std::mutex>& lock) {
  flight f = std::move(flights_.front());
  flights_.pop_front();
  lock.unlock();
  std::string error;
  device_batch_result result;
  try {
    result = device_.wait(f.ticket);
  } catch (const std::exception& e) {
    error = e.what();
  }
  lock.lock();
  if (flights_.empty()) idle_since_ = std::chrono::steady_clock::now();
  if (error.empty()) error = deliver(f, result);
  if (error.empty()) {
    for (const slice& s : f.slices) {
      if (s.piece->now != device_piece::state::waiting) continue;
      s.piece->now = device_piece::state::done;
      // Only the results are kept: a unit's pieces are collected at its end.
      s.piece->count = s.piece->k.size();
      std::vector<std::uint64_t>().swap(s.piece->k);
    }
  } else {
    for (const slice& s : f.slices) s.piece->now = device_piece::state::failed;
    fail(error);
  }
  done_.notify_all();
}

// Everything queued or in flight fails with the device: none of it counts as done. The
// batches after a failed one are not waited for either.
void device_feed::fail(const std::string& text) {
  if (!failed_) failure_text_ = text;
  failed_ = true;
  for (const auto& piece : queue_) piece->now = device_piece::state::failed;
  queue_.clear();
  queued_ = 0;
  for (const flight& f : flights_) {
    for (const slice& s : f.slices) s.piece->now = device_piece::state::failed;
  }
  flights_.clear();
  done_.notify_all();
}

void device_feed::drop_all() {
  for (const auto& piece : queue_) piece->now = device_piece::state::dropped;
  queue_.clear();
  queued_ = 0;
  done_.notify_all();
}

// The batch's indices are ascending and the slices' offsets too: one walk hands each hit and
// witness to its piece. The batch went at its pieces' lowest witness bits, which select a
// superset of each piece's own.
std::string device_feed::deliver(const flight& f, const device_batch_result& result) {
  const std::size_t total = f.slices.back().offset + f.slices.back().piece->k.size();
  std::size_t s = 0;
  const auto piece_of = [&](std::uint32_t index) -> device_piece* {
    if (index >= total) return nullptr;
    if (index < f.slices[s].offset) s = 0;
    while (s + 1 < f.slices.size() && f.slices[s + 1].offset <= index) ++s;
    return f.slices[s].piece.get();
  };
  for (std::uint32_t index : result.hits) {
    device_piece* piece = piece_of(index);
    if (piece == nullptr) return device_.description() + " gave a hit beyond its batch";
    piece->hits.push_back(piece->k[index - f.slices[s].offset]);
  }
  s = 0;
  for (const device_batch_result::witness_word& w : result.witnesses) {
    device_piece* piece = piece_of(w.index);
    if (piece == nullptr) return device_.description() + " gave a witness beyond its batch";
    if (!is_witness(w.x64, piece->witness_bits, settings_.witness_key)) continue;
    piece->witnesses.push_back({piece->k[w.index - f.slices[s].offset], w.x64});
  }
  return "";
}

}  // namespace dmcheck
