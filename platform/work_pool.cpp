#include "platform/work_pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kovard {
namespace {

// One call's parts: whoever is free takes the next one.
struct Job {
  const std::function<void(unsigned)>* part = nullptr;
  unsigned parts = 0;
  std::atomic<unsigned> next{0};
  std::atomic<unsigned> left{0};
  std::mutex doneMutex;
  std::condition_variable done;

  // Runs parts until none is left to take; true when this thread ran the last one.
  void Take() {
    for (unsigned i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
      (*part)(i);
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(doneMutex);
        done.notify_all();
      }
    }
  }
};

class Pool {
 public:
  explicit Pool(unsigned most) : most_(most), pid_(::getpid()) {}
  // Never destroyed: its threads wait for work until the process ends.
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  pid_t Pid() const { return pid_; }
  Pool* forsaken = nullptr;  // the pools of the processes before this one

  unsigned Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned>(threads_);
  }

  // Offers the job to up to helpers workers, starting threads as needed.
  void Offer(const std::shared_ptr<Job>& job, unsigned helpers) {
    std::lock_guard<std::mutex> lock(mutex_);
    helpers = std::min(helpers, most_);
    for (unsigned i = 0; i < helpers; ++i) queue_.push_back(job);
    // Threads that wait take queued offers first; start more only for the rest.
    while (waiting_ < queue_.size() && threads_ < most_ && Start()) {
    }
    wake_.notify_all();
  }

 private:
  bool Start() {
    // Workers take no signals: those stay with the program's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      std::thread([this] { Work(); }).detach();
      ++threads_;
    } catch (...) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [this] { return !queue_.empty(); });
      --waiting_;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->Take();
      job.reset();
      lock.lock();
    }
  }

  const unsigned most_;
  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  size_t threads_ = 0;
  size_t waiting_ = 0;
};

// The pool of this process. A child of fork() inherits the parent's pointer but none
// of its threads, and perhaps a lock that some thread held at the fork: it leaves
// that pool alone (still reachable, never used again) and makes its own.
std::mutex g_poolMutex;
Pool* g_pool = nullptr;
Pool* g_forsaken = nullptr;

void InChild() {
  // The child has one thread: nothing else touches these now.
  if (g_pool) {
    g_pool->forsaken = g_forsaken;
    g_forsaken = g_pool;
    g_pool = nullptr;
  }
  new (&g_poolMutex) std::mutex();
}

Pool* ThisProcessPool(bool create) {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, InChild) == 0;
  std::lock_guard<std::mutex> lock(g_poolMutex);
  const pid_t pid = ::getpid();
  if (g_pool && g_pool->Pid() != pid) {  // a child the handler did not see
    g_pool->forsaken = g_forsaken;
    g_forsaken = g_pool;
    g_pool = nullptr;
  }
  if (g_pool || !create || !registered) return g_pool;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  g_pool = new (std::nothrow) Pool(std::min(cores, 64u));
  return g_pool;
}

}  // namespace

void RunParts(unsigned parts, const std::function<void(unsigned)>& part) {
  if (parts == 0) return;
  if (parts == 1) {
    part(0);
    return;
  }
  std::shared_ptr<Job> job;
  try {
    job = std::make_shared<Job>();
  } catch (...) {
    for (unsigned i = 0; i < parts; ++i) part(i);
    return;
  }
  job->part = &part;
  job->parts = parts;
  job->left.store(parts);
  if (Pool* pool = ThisProcessPool(true)) {
    try {
      pool->Offer(job, parts - 1);
    } catch (...) {
      // No worker helps: this thread runs every part below.
    }
  }
  job->Take();
  std::unique_lock<std::mutex> lock(job->doneMutex);
  job->done.wait(lock, [&] { return job->left.load(std::memory_order_acquire) == 0; });
}

unsigned WorkPoolThreads() {
  Pool* p = ThisProcessPool(false);
  return p ? p->Threads() : 0;
}

}  // namespace kovard
