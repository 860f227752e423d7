// The C exports of OrvexSDK. Each export is a thin shim: it checks its
// arguments, forwards to the code that does the work, and lets no exception
// reach the game.
#include "orvex_sdk.h"

// ---- records, configuration, logging (frame) -------------------------------

#include <cstdio>

#include "config.h"
#include "kelvo_single_instance.h"
#include "logging.h"

// Memberwise, defined here so that they stand in the export table.
#define ORVEX_DEFINE_RECORD_ASSIGNMENT(T)       \
  T& T::operator=(const T& other) = default; \
  T& T::operator=(T&& other) = default;
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexStr)
ORVEX_DEFINE_RECORD_ASSIGNMENT(KvPair)
ORVEX_DEFINE_RECORD_ASSIGNMENT(Header)
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexRequest)
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexResponse)
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexLogRecord)
#undef ORVEX_DEFINE_RECORD_ASSIGNMENT

extern "C" {

void SetConfigDir(const char* dir) {
  try {
    if (!orvex::ReplaceConfigDir(dir)) {
      // Straight to stderr: a log line now would create the reporter on the
      // old directory.
      std::fputs(
          "SetConfigDir: the text is not valid in the code page of narrow file names; "
          "the configuration directory is unchanged.\n",
          stderr);
    }
  } catch (...) {
  }
}

void InitAppInfo(const char* appId, const char* userId, const char* deviceId) {
  try {
    ORVEX_LOG(Info) << "Appid = " << (appId != nullptr ? appId : "");
    orvex::UpdateAppInfo(userId, deviceId);
  } catch (...) {
  }
}

void OrvexWriteLog(int type, const char* tag, const char* message) {
  try {
    if (tag == nullptr) tag = "";
    if (message == nullptr) message = "";
    switch (type) {
      case 1:
        ORVEX_LOG(Info) << '[' << tag << ']' << message;
        break;
      case 2:
        ORVEX_LOG(Warn) << '[' << tag << ']' << message;
        break;
      case 3:
        ORVEX_LOG(Error) << '[' << tag << ']' << message;
        break;
      case 4:
        ORVEX_LOG_FATAL << '[' << tag << ']' << message;
      default:
        break;  // not a level the game may write at
    }
  } catch (...) {
  }
}

void OrvexWriteLogRecord(const OrvexLogRecord* record) {
  try {
    if (record == nullptr || record->category == nullptr || record->log == nullptr) {
      ORVEX_LOG(Error) << "OrvexWriteLogRecord: the record or one of its texts is null; "
                          "nothing recorded";
      return;
    }
    orvex::WriteLogRecord(record->category, record->log);
  } catch (...) {
  }
}

}  // extern "C"

// ---- fetch -----------------------------------------------------------------

// ---- WebSocket -------------------------------------------------------------
