// The cache between the request rules and the transport. The rules start
// every exchange through BeginCachedExchange, which either answers from the
// cache without the network (replaying the stored head and body to the sink
// as a backend would), or runs the network exchange through a sink of its
// own that adds the validators of a stale entry, turns a 304 into the stored
// response, keeps a copy of a storable body as it streams by, and forgets a
// URL that an unsafe method changed.
#ifndef MORWIRE_SRC_CACHE_CACHE_EXCHANGE_H_
#define MORWIRE_SRC_CACHE_CACHE_EXCHANGE_H_

#include <memory>

#include "transport.h"

namespace morwire {

// Network thread only, like Transport::Begin, whose contract it keeps: null
// with `failure` set when no exchange could start. `use_cache` false (the
// request disabled the cache) skips lookups and storing; invalidation still
// happens.
std::shared_ptr<Exchange> BeginCachedExchange(const ExchangeSpec& spec, bool use_cache,
                                              std::shared_ptr<ExchangeSink> sink,
                                              ExchangeOutcome* failure);

}  // namespace morwire

#endif  // MORWIRE_SRC_CACHE_CACHE_EXCHANGE_H_
