/*
 * Runs plugin rendering events on a thread of its own, in the order they were issued. Issue queues
 * an event under the mutex and Run takes them off one at a time; issued_ and run_ count the two
 * ends, and Flush compares them.
 */
#include "unity_host/render_thread.h"

namespace unity_host {

RenderThread::RenderThread() : thread_([this] { Run(); }), id_(thread_.get_id()) {}

RenderThread::~RenderThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void RenderThread::IssuePluginEvent(UnityRenderingEvent event, int eventId) {
  Issue({event, nullptr, eventId, nullptr});
}

void RenderThread::IssuePluginEventAndData(UnityRenderingEventAndData event, int eventId,
                                           void* data) {
  Issue({nullptr, event, eventId, data});
}

void RenderThread::Issue(const Event& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    ++issued_;
  }
  changed_.notify_all();
}

void RenderThread::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixes the goal on entry, so events issued later do not lengthen the wait: with issued_ at 5
  // and run_ at 3, it returns once run_ reaches 5.
  const uint64_t target = issued_;
  changed_.wait(lock, [&] { return run_ >= target; });
}

uint64_t RenderThread::EventsRun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_;
}

void RenderThread::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !events_.empty(); });
    if (events_.empty()) return;  // stopping, everything run
    const Event event = events_.front();
    events_.pop_front();
    // The plugin's code runs without the host's lock, as in Unity.
    lock.unlock();
    if (event.withData)
      event.withData(event.eventId, event.data);
    else if (event.plain)
      event.plain(event.eventId);
    lock.lock();
    // Counted only after the event has returned, so Flush also covers an event still running.
    ++run_;
    changed_.notify_all();
  }
}

}  // namespace unity_host
