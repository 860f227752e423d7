// The one thread that ends steered fetches at their deadlines.
#include "fetch_timer.h"

#include <exception>
#include <vector>

#include "logging.h"
#include "orvex_common/signal_stack.h"

FetchTimer& FetchTimer::Get() {
  // Never destroyed: its thread may still wait on the condition at exit.
  static FetchTimer* timer = new FetchTimer();
  return *timer;
}

bool FetchTimer::Arm(std::uint64_t id, Clock::time_point at) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!started) {
      try {
        std::thread([this] {
          orvex_common::EnsureSignalStack();
          Run();
        }).detach();
      } catch (const std::exception& e) {
        ORVEX_LOG(Error) << "[ORVEXSDK] Start fetch timer failed: " << e.what();
        return false;
      }
      started = true;
    }
    wake = due.empty() || at < due.begin()->first;
    due.emplace(at, id);
  }
  if (wake) changed.notify_one();
  return true;
}

void FetchTimer::Disarm(std::uint64_t id, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex);
  auto [first, last] = due.equal_range(at);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      // A later deadline than the one the thread sleeps for: no need to wake it.
      due.erase(it);
      return;
    }
  }
}

void FetchTimer::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  std::vector<std::uint64_t> expired;
  for (;;) {
    if (due.empty()) {
      changed.wait(lock);
      continue;
    }
    const Clock::time_point next = due.begin()->first;
    if (Clock::now() < next) {
      changed.wait_until(lock, next);
      continue;
    }
    const Clock::time_point now = Clock::now();
    while (!due.empty() && due.begin()->first <= now) {
      expired.push_back(due.begin()->second);
      due.erase(due.begin());
    }
    lock.unlock();
    for (std::uint64_t id : expired) ExpireFetch(id);
    expired.clear();
    lock.lock();
  }
}
