#include "platform/base/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>

#include "platform/base/clock.h"
#include "platform/base/run_loop.h"

namespace platform {

namespace {
thread_local DispatchQueue* tCurrentQueue = nullptr;
}

CurrentQueueScope::CurrentQueueScope(DispatchQueue* queue) : previous_(tCurrentQueue) {
  tCurrentQueue = queue;
}
CurrentQueueScope::~CurrentQueueScope() {
  tCurrentQueue = previous_;
}

DispatchQueue* DispatchQueue::current() {
  return tCurrentQueue;
}

void DispatchQueue::sync(const Task& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  std::exception_ptr failure;
  async([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done.set_value();
  });
  done.get_future().wait();
  if (failure) std::rethrow_exception(failure);
}

void DispatchQueue::asyncOrRunHere(Task work) {
  if (isCurrent()) {
    work();
  } else {
    async(std::move(work));
  }
}

DispatchQueue& DispatchQueue::main() {
  return RunLoop::main().queue();
}

DispatchQueue& DispatchQueue::concurrent() {
  return ConcurrentQueue::shared();
}

ConcurrentQueue& ConcurrentQueue::shared() {
  // Never destroyed: work may be handed to it from threads still running while the process
  // exits (a camera converting its last frame).
  static ConcurrentQueue* queue = new ConcurrentQueue(
      "umbrix.concurrent", std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return *queue;
}

// ---- SerialQueue

SerialQueue::SerialQueue(std::string label) : DispatchQueue(std::move(label)) {
  worker_ = std::thread([this] { serve(); });
  std::lock_guard lock(mutex_);
  workerId_ = worker_.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(Task work) {
  // Signalled under the lock, so that the queue's destruction (which takes the lock) is ordered
  // after every hand-off, also from threads that have ended since.
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(work));
  wake_.notify_one();
}

bool SerialQueue::isCurrent() const {
  return tCurrentQueue == this;
}

void SerialQueue::serve() {
  CurrentQueueScope scope(this);
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

// ---- ConcurrentQueue

ConcurrentQueue::ConcurrentQueue(std::string label, unsigned threads)
    : DispatchQueue(std::move(label)) {
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { serve(); });
}

ConcurrentQueue::~ConcurrentQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ConcurrentQueue::async(Task work) {
  // Signalled under the lock, so that the queue's destruction (which takes the lock) is ordered
  // after every hand-off, also from threads that have ended since.
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(work));
  wake_.notify_one();
}

bool ConcurrentQueue::isCurrent() const {
  return tCurrentQueue == this;
}

void ConcurrentQueue::serve() {
  CurrentQueueScope scope(this);
  std::uint64_t joined = 0;  // the last round this worker helped with
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty() || roundWantsHelp(joined); });
    if (roundWantsHelp(joined)) {
      joined = round_.generation;
      ++round_.helpers;
      workRound(lock);
      continue;
    }
    if (tasks_.empty()) return;
    {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }  // the task's captures go before the lock is taken again
    lock.lock();
  }
}

bool ConcurrentQueue::roundWantsHelp(std::uint64_t joined) const {
  return round_.fn && round_.generation != joined && round_.next < round_.jobs &&
         round_.helpers < round_.maxHelpers;
}

void ConcurrentQueue::workRound(std::unique_lock<std::mutex>& lock) {
  while (round_.fn && round_.next < round_.jobs) {
    const int job = round_.next++;
    auto fn = round_.fn;
    void* context = round_.context;
    lock.unlock();
    fn(context, job);
    lock.lock();
    if (++round_.done == round_.jobs) roundDone_.notify_all();
  }
}

void ConcurrentQueue::apply(int jobs, unsigned maxThreads, void (*fn)(void*, int), void* context) {
  if (jobs <= 0) return;
  std::unique_lock applying(applyMutex_, std::try_to_lock);
  if (!applying || jobs == 1 || maxThreads <= 1 || workers_.empty()) {
    for (int job = 0; job < jobs; ++job) fn(context, job);
    return;
  }
  std::unique_lock lock(mutex_);
  round_.fn = fn;
  round_.context = context;
  round_.jobs = jobs;
  round_.next = 0;
  round_.done = 0;
  round_.helpers = 0;
  round_.maxHelpers = maxThreads - 1;
  ++round_.generation;
  wake_.notify_all();
  workRound(lock);
  roundDone_.wait(lock, [&] { return round_.done == round_.jobs; });
  round_.fn = nullptr;
  round_.context = nullptr;
}

unsigned threadLimitFromEnvironment() {
  if (const char* value = std::getenv("UMBRIX_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && n >= 1) return static_cast<unsigned>(std::min(n, 256L));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Semaphore

void Semaphore::signal() {
  // Notified under the lock: a waiter that owns the semaphore may destroy it as soon as it
  // wakes, and must not find us still inside notify_one.
  std::lock_guard lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(double seconds) {
  std::unique_lock lock(mutex_);
  Clock& timeSource = clock();
  if (timeSource.isManual()) {
    // Under a test clock the time-out passes when the test moves the clock, not in real time.
    const double deadline = timeSource.now() + seconds;
    while (count_ <= 0) {
      if (timeSource.now() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
  } else if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return count_ > 0; })) {
    return false;
  }
  --count_;
  return true;
}

bool Semaphore::tryWait() {
  std::lock_guard lock(mutex_);
  if (count_ <= 0) return false;
  --count_;
  return true;
}

}  // namespace platform
