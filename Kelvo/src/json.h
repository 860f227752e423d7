// The few pieces of JSON the reporter writes; it never parses more than one
// string field of an answer.
#ifndef KELVO_SRC_JSON_H_
#define KELVO_SRC_JSON_H_

#include <string>
#include <string_view>

namespace kelvo {

// Appends `text` as a quoted JSON string; bytes that are not valid UTF-8
// become U+FFFD so the document stays valid.
void AppendJsonString(std::string* out, std::string_view text);
std::string JsonString(std::string_view text);
// Appends `bytes` in standard base64 (with padding), for binary attachments.
void AppendBase64(std::string* out, std::string_view bytes);
// The string value of `"key":"..."` at the top of a flat object, or empty.
std::string JsonStringField(std::string_view json, std::string_view key);

}  // namespace kelvo

#endif  // KELVO_SRC_JSON_H_
