// The C exports of OrvexSDK. Each export is a thin shim: it checks its
// arguments, forwards to the code that does the work, and lets no exception
// reach the game.
#include "orvex_sdk.h"

// ---- records, configuration, logging (frame) -------------------------------

// ---- fetch -----------------------------------------------------------------

// ---- WebSocket -------------------------------------------------------------
