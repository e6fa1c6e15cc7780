// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104), and a comparison whose
// time does not depend on where two secrets differ. Small enough to keep
// here rather than load a crypto library at every start.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::string_view bytes);
inline std::string to_hex(const Sha256Digest& d) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// a == b, taking time that depends on the length of `given` only: pass the
// visitor's text as `given` and the secret as `expected`.
bool equal_constant_time(std::string_view given, std::string_view expected);
