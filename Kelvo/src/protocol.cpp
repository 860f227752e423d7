/*
 * Builds each message as JSON text by appending to a string, with no document tree in between.
 * IdentityJson yields two members without outer braces, and BodyHead opens the object and splices
 * them in after the kind. The body functions then add their own members and close that object
 * themselves. RecordJson output is placed whole into the array that RecordsBody writes. Nothing is
 * kept between calls.
 */
#include "protocol.h"

#include <cctype>

#include "json.h"

namespace kelvo {
namespace {

// The comma goes before the field, so the first member of an object passes false and later ones
// keep the default.
void AppendField(std::string* out, const char* key, const std::string& value, bool comma = true) {
  if (comma) out->push_back(',');
  AppendJsonString(out, key);
  out->push_back(':');
  AppendJsonString(out, value);
}

// The head every body shares: its kind, the identity, the time of the event.
std::string BodyHead(const char* kind, const std::string& identity, int64_t time_ms) {
  // `kind` and `identity` go in unescaped: the first must be plain text, the second an
  // IdentityJson result. The object is left open, so a caller that adds no closing brace sends
  // broken JSON.
  return std::string("{\"kind\":\"") + kind + "\"," + identity +
         ",\"time_ms\":" + std::to_string(time_ms);
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum needs a non-negative value and the shift must give an index from 0
  // to 15. Byte 0xC3 becomes %C3, and a space (0x20) becomes %20.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string IdentityJson(const GlobalEnv& g, const InstanceEnv& i) {
  std::string out = "\"identity\":{\"app_id\":" + std::to_string(g.app_id);
  AppendField(&out, "did", g.did);
  AppendField(&out, "uid", g.uid);
  AppendField(&out, "app_version", g.app_version);
  AppendField(&out, "channel", g.channel);
  AppendField(&out, "host", g.host);
  AppendField(&out, "root_path", g.root_path);
  // Both literals also carry the brace that closes the identity object.
  out += g.debug ? ",\"debug\":true}" : ",\"debug\":false}";
  out += ",\"instance\":{";
  AppendField(&out, "instance_name", i.instance_name, false);
  AppendField(&out, "process_name", i.process_name);
  AppendField(&out, "pid", i.pid);
  out += "}";
  return out;
}

std::string LogsBody(const std::string& identity, int64_t time_ms, std::string_view file,
                     uint64_t offset, std::string_view content) {
  std::string body = BodyHead("logs", identity, time_ms);
  body +=
      ",\"file\":" + JsonString(file) + ",\"offset\":" + std::to_string(offset) + ",\"content\":";
  AppendJsonString(&body, content);
  body += "}";
  return body;
}

std::string CrashBody(const std::string& identity, int64_t time_ms, std::string_view report_id,
                      std::string_view report, const std::vector<CrashLogPart>& logs,
                      const CrashDumpPart& dump) {
  std::string body = BodyHead("crash", identity, time_ms);
  body += ",\"report_id\":" + JsonString(report_id) + ",\"report\":" + JsonString(report) +
          ",\"logs\":[";
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i) body += ",";
    body += "{\"file\":" + JsonString(logs[i].file) +
            ",\"content\":" + JsonString(logs[i].content) + "}";
  }
  body += "]";
  // With no dump the member is left out altogether. An omitted dump still gives its name and size,
  // taken from `size` because `bytes` need not be filled then.
  if (!dump.file.empty()) {
    body += ",\"minidump\":{\"file\":" + JsonString(dump.file) +
            ",\"size\":" + std::to_string(dump.size);
    if (dump.omitted) {
      body += ",\"omitted\":\"too large\"}";
    } else {
      body += ",\"base64\":\"";
      // Base64 text has nothing JSON must escape, so the quotes are written by hand around it.
      AppendBase64(&body, dump.bytes);
      body += "\"}";
    }
  }
  body += "}";
  return body;
}

std::string LaunchBody(const std::string& identity, int64_t time_ms) {
  return BodyHead("launch", identity, time_ms) + "}";
}

std::string RecordJson(int64_t time_ms, std::string_view category, std::string_view log,
                       int importance) {
  std::string json = "{\"time_ms\":" + std::to_string(time_ms) + ",\"category\":";
  AppendJsonString(&json, category);
  json += ",\"log\":";
  AppendJsonString(&json, log);
  json += ",\"importance\":" + std::to_string(importance) + "}";
  return json;
}

std::string RecordsBody(const std::string& identity, int64_t time_ms, int64_t interval_ms,
                        int level, const std::vector<std::string>& records) {
  std::string body = BodyHead("records", identity, time_ms);
  body += ",\"interval_ms\":" + std::to_string(interval_ms) +
          ",\"level\":" + std::to_string(level) + ",\"records\":[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) body.push_back(',');
    // Each record is already a complete JSON object and goes in as it is; quoting it would turn it
    // into a string. An empty batch gives "records":[].
    body += records[i];
  }
  body += "]}";
  return body;
}

std::string CommandQuery(const GlobalEnv& global, const InstanceEnv& instance) {
  // Text values are encoded so that an '&' or '=' inside one cannot split the query: "a&b" travels
  // as a%26b. The number needs no encoding.
  return "app_id=" + std::to_string(global.app_id) + "&did=" + PercentEncode(global.did) +
         "&uid=" + PercentEncode(global.uid) + "&instance=" + PercentEncode(instance.instance_name);
}

std::string CommandFromAnswer(std::string_view answer) {
  return JsonStringField(answer, "command");
}

}  // namespace kelvo
