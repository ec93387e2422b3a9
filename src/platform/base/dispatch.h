#pragma once
// Dispatch queues and counting semaphores: serial queues with one worker thread each, a shared
// concurrent pool, and the main queue served by the main run loop.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

using Task = std::function<void()>;

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  // Enqueues the work; it runs later on the queue.
  virtual void async(Task work) = 0;
  // Runs the work on the queue and waits for it; runs it at once when already on the queue.
  void sync(const Task& work);
  // Runs at once when already on the queue, else enqueues.
  void asyncOrRunHere(Task work);
  // True when the calling thread is currently running work of this queue.
  virtual bool isCurrent() const = 0;
  const std::string& label() const { return label_; }

  static DispatchQueue& main();
  static DispatchQueue& concurrent();  // the shared concurrent queue
  // The queue whose work the calling thread is running, or nullptr.
  static DispatchQueue* current();

 protected:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
  std::string label_;
};

class SerialQueue final : public DispatchQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;  // finishes the queued work, then joins the worker
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task work) override;
  bool isCurrent() const override;

 private:
  void serve();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread::id workerId_;
  std::thread worker_;
};

class ConcurrentQueue final : public DispatchQueue {
 public:
  ConcurrentQueue(std::string label, unsigned threads);
  ~ConcurrentQueue() override;
  void async(Task work) override;
  bool isCurrent() const override;
  unsigned threadCount() const { return static_cast<unsigned>(workers_.size()); }
  // The shared concurrent queue (the same as DispatchQueue::concurrent()).
  static ConcurrentQueue& shared();

  // Runs fn(context, job) for every job in [0, jobs) and returns when all are done. The calling
  // thread takes jobs too, and so do idle workers of this queue, at most `maxThreads` threads in
  // all. Workers busy with queued work join late or not at all; the caller never waits for them
  // to start. Allocates nothing, so a frame loop can use it. While another round runs (from
  // another thread, or a job applying again) the jobs run on the calling thread alone.
  void apply(int jobs, unsigned maxThreads, void (*fn)(void*, int), void* context);

 private:
  struct Round {
    void (*fn)(void*, int) = nullptr;
    void* context = nullptr;
    int jobs = 0;
    int next = 0;
    int done = 0;
    unsigned helpers = 0;
    unsigned maxHelpers = 0;
    std::uint64_t generation = 0;
  };
  void serve();
  bool roundWantsHelp(std::uint64_t joined) const;
  void workRound(std::unique_lock<std::mutex>& lock);
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable roundDone_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::mutex applyMutex_;
  Round round_;
  std::vector<std::thread> workers_;
};

// How many threads work split over the shared concurrent queue may use: UMBRIX_THREADS when it
// is a whole number of at least 1, else one per core.
unsigned threadLimitFromEnvironment();

// Counting semaphore with the three ways of waiting.
class Semaphore {
 public:
  explicit Semaphore(long initial = 0) : count_(initial) {}
  void signal();
  void wait();
  bool waitFor(double seconds);  // false on time-out
  bool tryWait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_;
};

// Marks the calling thread as running work of `queue` for the lifetime of the guard.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(DispatchQueue* queue);
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  DispatchQueue* previous_;
};

}  // namespace platform
