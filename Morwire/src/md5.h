// MD5 (RFC 1321) and base64, for the Content-MD5 header. Small and portable
// so no platform needs a crypto library for it.
#ifndef MORWIRE_SRC_MD5_H_
#define MORWIRE_SRC_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace morwire {

std::array<uint8_t, 16> Md5(const void* data, size_t size);

std::string Base64(const uint8_t* data, size_t size);

// RFC 1864: base64 of the MD5 of the body.
std::string ContentMd5(const void* data, size_t size);

}  // namespace morwire

#endif  // MORWIRE_SRC_MD5_H_
