// Unity's render thread as the simulator runs it: the game thread issues
// plugin events (what CommandBuffer.IssuePluginEvent and
// IssuePluginEventAndData record) and one thread of the host calls them, in
// the order they were issued. It sleeps while nothing is issued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "texbridge/unity_plugin_interface.h"

namespace unity_host {

class RenderThread {
 public:
  RenderThread();
  // Runs what was issued, then joins the thread.
  ~RenderThread();
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;

  // Any thread.
  void IssuePluginEvent(UnityRenderingEvent event, int eventId);
  void IssuePluginEventAndData(UnityRenderingEventAndData event, int eventId, void* data);
  // Returns once every event issued before the call has run (the end of a
  // frame, when the game waits for the renderer).
  void Flush();

  std::thread::id id() const { return id_; }
  uint64_t EventsRun() const;

 private:
  struct Event {
    UnityRenderingEvent plain;
    UnityRenderingEventAndData withData;
    int eventId;
    void* data;
  };
  void Issue(const Event& event);
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;  // guarded by mutex_
  uint64_t issued_ = 0;       // guarded by mutex_
  uint64_t run_ = 0;          // guarded by mutex_
  bool stop_ = false;         // guarded by mutex_
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace unity_host
