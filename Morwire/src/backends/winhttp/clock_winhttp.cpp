/*
 * Keeps tasks sorted by due time under one mutex; a detached thread sleeps until the earliest is
 * due, takes it out and runs it through RunTask, which the network thread uses too.
 */
#include "backends/winhttp/clock_winhttp.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "log.h"

namespace morwire::winhttp {

namespace {

class Clock {
 public:
  Clock() {
    std::thread([this] { Run(); }).detach();
  }

  void Add(std::chrono::steady_clock::time_point when, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.emplace(when, std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = tasks_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // Add cuts this wait short: with the first task due in 500 ms, one added for 100 ms
        // becomes the first entry on the next turn.
        wake_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> task = std::move(first->second);
      tasks_.erase(first);
      // Tasks run unlocked, so one may call RunAt itself without deadlock.
      lock.unlock();
      RunTask("clock", task);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // tasks_ gained an entry
  // Tasks with equal times are all kept and run in the order added.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>>
      tasks_;  // guarded by mutex_
};

}  // namespace

void RunTask(const char* thread, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    LogLine("%s task failed: %s", thread, e.what());
  } catch (...) {
    // An exception that left the thread's function would end the process.
    LogLine("%s task failed", thread);
  }
}

void RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task) {
  // Never destroyed: its thread runs until the process ends.
  static Clock* clock = new Clock();
  clock->Add(when, std::move(task));
}

}  // namespace morwire::winhttp
