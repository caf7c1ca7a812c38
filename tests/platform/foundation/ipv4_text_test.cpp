/*
 * Checks the IPv4 text helpers: dottedParts splits at every dot and keeps empty pieces without
 * limiting the count, decimalOctet accepts only plain digits worth 0 to 255, and dottedText joins
 * octets with dots.
 */
#include "platform/foundation/ipv4_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::platform {
namespace {

TEST(Ipv4TextTest, DottedPartsKeepEveryPartEmptyOnesIncluded) {
  struct Case {
    std::string text;
    std::vector<std::string_view> parts;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", {"192", "168", "1", "20"}},
      {"1..2", {"1", "", "2"}},
      {".1.", {"", "1", ""}},
      {"", {""}},
      {"abc", {"abc"}},
      {"1.2.3.4.5", {"1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dottedParts(c.text), c.parts) << '"' << c.text << '"';
}

TEST(Ipv4TextTest, DecimalOctetTakesOnlyDigitsFrom0To255) {
  struct Case {
    std::string part;
    std::optional<std::uint8_t> octet;
  };
  // Leading zeros pass ("007" gives 7), but signs, spaces, letters and values above 255 fail; the
  // eleven-digit case shows overflow is refused rather than wrapped.
  const std::vector<Case> cases = {
      {"0", 0},
      {"255", 255},
      {"007", 7},
      {"256", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimalOctet(c.part), c.octet) << '"' << c.part << '"';
}

TEST(Ipv4TextTest, DottedTextJoinsOctetsInDecimal) {
  const std::vector<std::uint8_t> address = {10, 0, 255, 7};
  EXPECT_EQ(dottedText(address), "10.0.255.7");
  // An empty list gives an empty string, and a single octet gives no dot.
  EXPECT_EQ(dottedText(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(dottedText(std::vector<std::uint8_t>{1}), "1");
}

}  // namespace
}  // namespace corvane::platform
