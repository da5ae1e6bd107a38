#pragma once
#include <string>
#include <string_view>

namespace lorewell::base {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace lorewell::base
