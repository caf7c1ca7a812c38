/*
 * Splits dotted address text into parts, reads a part as a strict decimal octet with
 * std::from_chars, and joins octets back into dotted text, so that callers can check an address
 * and then reformat it.
 */
#include "platform/foundation/ipv4_text.h"

#include <charconv>
#include <system_error>

namespace corvane::platform {

std::vector<std::string_view> dottedParts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    // For "1..2" the dots give "1" and then "", and the final push gives "2".
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::optional<std::uint8_t> decimalOctet(std::string_view part) {
  unsigned value = 0;
  const char* end = part.data() + part.size();
  const auto result = std::from_chars(part.data(), end, value);
  // A part like "12a" leaves ptr short of end, "+1" does not parse, and "256" parses but fails the
  // range check.
  if (part.empty() || result.ec != std::errc() || result.ptr != end || value > 255) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::string dottedText(std::span<const std::uint8_t> octets) {
  std::string text;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(octets[i]);
  }
  return text;
}

}  // namespace corvane::platform
