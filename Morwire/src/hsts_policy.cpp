#include "hsts_policy.h"

#include <vector>

#include "hsts_store.h"
#include "response_head_parser.h"

namespace morwire {

namespace {

// The policies of the engine `config` belongs to, in memory only without a
// storage path. An engine that is gone takes its policies with it; they are
// on disk.
HstsStore* StoreFor(const std::shared_ptr<const EngineConfig>& config) {
  struct EngineHsts {
    std::weak_ptr<const EngineConfig> config;
    std::unique_ptr<HstsStore> store;
  };
  // Never destroyed: the network thread may still use it during static
  // destruction.
  static auto* stores = new std::vector<EngineHsts>();
  if (!config) return nullptr;
  HstsStore* found = nullptr;
  std::erase_if(*stores, [&](const EngineHsts& held) {
    const std::shared_ptr<const EngineConfig> live = held.config.lock();
    if (live == config) found = held.store.get();
    return !live;
  });
  if (found) return found;
  stores->push_back({config, std::make_unique<HstsStore>(config->hsts_file)});
  return stores->back().store.get();
}

}  // namespace

std::string HstsUpgrade(const std::shared_ptr<const EngineConfig>& config, const std::string& url) {
  HstsStore* store = StoreFor(config);
  return store ? store->Upgrade(url) : url;
}

void HstsNote(const std::shared_ptr<const EngineConfig>& config, const std::string& url,
              const ResponseHead& head) {
  const std::string* policy = FindHeader(head.headers, "strict-transport-security");
  if (!policy) return;
  if (HstsStore* store = StoreFor(config)) store->Note(url, *policy);
}

}  // namespace morwire
