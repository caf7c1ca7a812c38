// Dotted IPv4 address text ("192.168.1.20"): its dot-separated parts, a part read as a
// decimal octet, and octets written back as text. Each user keeps its own rule for text that
// is not a well-formed address (how many parts, what a bad part counts as).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// Every dot-separated part, empty ones included: "1..2" has three parts, "" one empty part.
// The parts point into `text`.
std::vector<std::string_view> dottedParts(std::string_view text);

// `part` read as a decimal octet: one or more digits and nothing else (no sign, no blanks),
// of value 0 to 255; nothing otherwise.
std::optional<std::uint8_t> decimalOctet(std::string_view part);

// The octets in decimal, joined with dots; "" for none.
std::string dottedText(std::span<const std::uint8_t> octets);

}  // namespace corvane::platform
