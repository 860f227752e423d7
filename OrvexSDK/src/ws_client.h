// One WebSocket client of the game: a stack client and a stack delegate bound
// to the game's four callbacks, which run on the callback executor's worker
// thread. The record's address is the game's opaque handle.
#ifndef ORVEX_SDK_WS_CLIENT_H_
#define ORVEX_SDK_WS_CLIENT_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "morwire/cronet_c.h"
#include "orvex_sdk.h"

class QuelnetSingleInstance;

// The game's callbacks, each wrapping one function pointer; a null pointer
// makes its event do nothing.
struct WSCallbacks {
  std::function<void()> onOpen;
  std::function<void()> onClose;
  std::function<void(std::string_view)> onError;
  std::function<void(const char*, uint64_t)> onMessage;
};

struct WSClientContext {
  QuelnetSingleInstance* engine = nullptr;  // not owned; process-wide, read at creation only
  // Owned; both null when no callback executor could be started, which
  // leaves an inert handle.
  Cronet_WSClientPtr client = nullptr;
  WSCallbacks callbacks;  // its address is the delegate's client context
  Cronet_WSClientDelegatePtr delegate = nullptr;  // owned
  // The refusal notice still to be delivered or cancelled (see
  // CreateWSClient); 0 when there is none.
  uintptr_t refusal = 0;
};

// Builds the record and starts connecting; the callbacks may run before this
// returns. A client the stack refuses (null or non-WebSocket URL, a bad
// header) never connects: its error callback runs once, on the callback
// thread, saying what was refused, and no other callback follows. Without a
// callback executor the record is inert: it never connects. Any thread.
WSClientContext* CreateWSClient(const char* url, const Header* headers, uint32_t headerCount,
                                OrvexWSOpenCallback onOpen, OrvexWSCloseCallback onClose,
                                OrvexWSMessageCallback onMessage, OrvexWSErrorCallback onError);

// Hands a copy of the bytes to the stack. Any thread.
void SendWSMessage(WSClientContext* context, const char* text, uint64_t length);

// Ends the connection; the record stays until DestroyWSClient. Any thread.
void CloseWSClient(WSClientContext* context);

// Frees the record. Any thread, the client's own callbacks included: once
// the delegate is removed none of them runs again.
void DestroyWSClient(WSClientContext* context);

#endif  // ORVEX_SDK_WS_CLIENT_H_
