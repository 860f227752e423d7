// The HSTS decision, for backends whose HTTP library keeps no HSTS of its
// own: a host under a policy is only ever asked over TLS, and a
// Strict-Transport-Security header that came over TLS sets or renews one.
// Network thread only.
#ifndef MORWIRE_SRC_HSTS_POLICY_H_
#define MORWIRE_SRC_HSTS_POLICY_H_

#include <memory>
#include <string>

#include "engine.h"
#include "transport.h"

namespace morwire {

// The URL to ask for `url` under the policies of `config`'s engine.
std::string HstsUpgrade(const std::shared_ptr<const EngineConfig>& config, const std::string& url);

// Notes the first Strict-Transport-Security header of `head`, which answered
// `url` (as asked, after any upgrade).
void HstsNote(const std::shared_ptr<const EngineConfig>& config, const std::string& url,
              const ResponseHead& head);

}  // namespace morwire

#endif  // MORWIRE_SRC_HSTS_POLICY_H_
