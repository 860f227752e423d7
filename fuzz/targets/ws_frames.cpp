// What a WebSocket server sends: the upgrade answer and then frames of every
// kind (text, binary, fragments, control frames, pings, close frames with
// any code and reason, masked or oversized frames, bad UTF-8), read by the
// Linux client and reported to a delegate. The connection must end with one
// final state whatever came.
// Input: one flag byte (bit 0: the input after it is the whole answer,
// upgrade included; otherwise a valid upgrade answer comes first), then bytes.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "morwire/cronet_c.h"
#include "request_driver.h"

namespace {

std::string AcceptFor(const std::string& request_head) {
  static const char kName[] = "sec-websocket-key:";
  std::string lower = request_head;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  size_t at = lower.find(kName);
  if (at == std::string::npos) return {};
  at += sizeof kName - 1;
  while (at < request_head.size() && request_head[at] == ' ') ++at;
  const std::string key = request_head.substr(at, request_head.find('\r', at) - at) +
                          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return reinterpret_cast<const char*>(encoded);
}

// What the delegate saw; the executor's thread writes, the fuzz thread waits.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;  // guarded by mutex
  int finals = 0;      // guarded by mutex
  Cronet_WSClientPtr client = nullptr;
};

Watch* From(Cronet_WSClientDelegatePtr delegate) {
  return static_cast<Watch*>(Cronet_WSClientDelegate_GetClientContext(delegate));
}

void OnState(Cronet_WSClientDelegatePtr delegate, int32_t state, int32_t) {
  Watch* watch = From(delegate);
  if (state == Cronet_WSClient_STATE_OPEN) {
    // Something to write while the frames arrive.
    Cronet_WSClient_AsyncSendText(watch->client, "hello", 5);
    return;
  }
  if (state != Cronet_WSClient_STATE_CLOSED && state != Cronet_WSClient_STATE_CONNECT_FAILED) {
    return;
  }
  std::lock_guard<std::mutex> lock(watch->mutex);
  watch->ended = true;
  ++watch->finals;
  watch->changed.notify_all();
}

struct Peers {
  orvex_fuzz::RawServer server{nullptr};
  morwire_test::TestExecutor executor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Peers& peers = orvex_fuzz::Lasting<Peers>();
  const bool whole_answer = data[0] & 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  peers.server.set_answer([bytes, whole_answer](const std::string& head) {
    if (whole_answer) return bytes;
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           AcceptFor(head) + "\r\n\r\n" + bytes;
  });

  Watch watch;
  Cronet_WSClientPtr client = Cronet_WSClient_Create();
  watch.client = client;
  Cronet_WSClientDelegatePtr delegate = Cronet_WSClientDelegate_CreateWith(
      &OnState, [](Cronet_WSClientDelegatePtr, int32_t, int32_t, Cronet_String) {},
      [](Cronet_WSClientDelegatePtr, const char*, uint64_t) {}, [](Cronet_WSClientDelegatePtr) {},
      [](Cronet_WSClientDelegatePtr) {});
  Cronet_WSClientDelegate_SetClientContext(delegate, &watch);
  Cronet_WSClientConnectionParamsPtr params = Cronet_WSClientConnectionParams_Create();
  const std::string url = "ws://127.0.0.1:" + std::to_string(peers.server.port()) + "/room?x=1";
  Cronet_WSClientConnectionParams_urls_add(params, url.c_str());
  Cronet_WSClientConnectionParams_sharedConnection_set(params, false);
  Cronet_WSClientConnectionParams_mode_set(params,
                                           Cronet_WSClientConnectionParams_MODE_NO_RECONNECT);
  Cronet_WSClientConnectionParams_connectTimeoutMs_set(params, 3000);
  Cronet_WSClientConnectionParams_idleTimeoutMs_set(params, 3000);
  // Small enough that a length field can claim more than is allowed.
  Cronet_WSClientConnectionParams_maxMessageSize_set(params, 1 << 16);
  bool ok =
      Cronet_WSClient_SetupMode(client, Cronet_WSClient_MODE_DEDICATED) == Cronet_RESULT_SUCCESS &&
      Cronet_WSClient_ConfigConnection(client, params) == Cronet_RESULT_SUCCESS &&
      Cronet_WSClient_AddDelegate(client, delegate, peers.executor.get()) ==
          Cronet_RESULT_SUCCESS &&
      Cronet_WSClient_StartConnection(client) == Cronet_RESULT_SUCCESS;
  Cronet_WSClientConnectionParams_Destroy(params);
  if (!ok) __builtin_trap();
  {
    std::unique_lock<std::mutex> lock(watch.mutex);
    // The server half-closes after its bytes, so every connection ends by
    // itself; the bound only turns a hang into a report.
    if (!watch.changed.wait_for(lock, std::chrono::seconds(20), [&] { return watch.ended; })) {
      __builtin_trap();
    }
  }
  Cronet_WSClient_RemoveDelegate(client, delegate);
  Cronet_WSClient_Destroy(client);
  Cronet_WSClientDelegate_Destroy(delegate);
  if (watch.finals != 1) __builtin_trap();
  return 0;
}
