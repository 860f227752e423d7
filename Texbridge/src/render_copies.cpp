/*
 * Carries Direct3D copies from the threads that request them to the render thread. Push files a
 * job under a rising ticket, the ticket travels through Unity as the event's data pointer, and
 * DoRenderEventAndData redeems it with Take and issues the copy. One mutex covers the queue, the
 * counter and the record of dropped tickets; the copy itself runs outside it.
 */
#include "render_copies.h"

#include <algorithm>

#include "plugin_entry.h"
#include "texbridge/texbridge.h"

RenderCopyQueue::~RenderCopyQueue() {
  // Left allocated on purpose, references and all.
  if (!pending_.empty()) (void)new std::deque<std::pair<uint64_t, CopyJob>>(std::move(pending_));
}

uint64_t RenderCopyQueue::Push(CopyJob job) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused job uses up no ticket; its references go when the parameter is destroyed.
  if (pending_.size() >= kMaxPending) return 0;
  const uint64_t ticket = nextTicket_++;
  pending_.emplace_back(ticket, std::move(job));
  return ticket;
}

std::optional<CopyJob> RenderCopyQueue::Take(uint64_t ticket, Missing* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unity runs events in the order they were issued: the ticket is nearly
  // always the first one.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& entry) { return entry.first == ticket; });
  if (it == pending_.end()) {
    // Push 1, 2 and 3, take 2, then Clear: 1 and 3 now answer Dropped, 2 answers Unknown. The
    // binary search relies on queue order being ascending.
    if (why)
      *why = std::binary_search(lastDropped_.begin(), lastDropped_.end(), ticket)
                 ? Missing::Dropped
                 : Missing::Unknown;
    return std::nullopt;
  }
  std::optional<CopyJob> job(std::move(it->second));
  pending_.erase(it);
  return job;
}

void RenderCopyQueue::Clear() {
  std::deque<std::pair<uint64_t, CopyJob>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(pending_);
    // Only the latest Clear is remembered; tickets dropped by an earlier one become Unknown.
    lastDropped_.clear();
    for (const auto& entry : dropped) lastDropped_.push_back(entry.first);
  }
}

RenderCopyQueue& RenderCopies() {
  static RenderCopyQueue queue;
  return queue;
}

void UNITY_INTERFACE_API DoRenderEventAndData(int eventId, void* data) {
  // Unity's render thread has no one to hand an exception to.
  try {
    const auto ticket = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
    if (eventId != TEXBRIDGE_EVENT_COPY) {
      TB_ERROR("render event : unknown event id %d, data = %llx", eventId, Hex64(data));
      return;
    }
    RenderCopyQueue::Missing why = RenderCopyQueue::Missing::Unknown;
    std::optional<CopyJob> job = RenderCopies().Take(ticket, &why);
    if (!job) {
      // Dropped by destroy or init while the event was on its way: expected.
      if (why == RenderCopyQueue::Missing::Dropped)
        TB_LOG("render event : copy %llx was dropped before it ran", Hex64(data));
      else
        TB_ERROR("render event : no queued copy %llx (run already, or never queued)", Hex64(data));
      return;
    }
    ComRef<ID3D11DeviceContext> context;
    // GetImmediateContext adds a reference, which context releases on leaving the block.
    job->device->GetImmediateContext(context.put());
    context->CopyResource(job->destination.get(), job->source.get());
  } catch (const std::exception& e) {
    TB_ERROR("render event : received error = %s", e.what());
  } catch (...) {
    TB_ERROR("render event : received error = unknown exception");
  }
}
