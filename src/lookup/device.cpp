/*
 * Stores a device's name, IP text and version, and derives a number from the last dotted part of
 * the IP.
 */
#include "lookup/device.h"

#include <utility>

#include "platform/foundation/ipv4_text.h"

namespace corvane {

Device::Device(std::string deviceName, std::string deviceIp, std::string deviceVersion)
    : deviceName_(std::move(deviceName)),
      deviceIp_(std::move(deviceIp)),
      deviceVersion_(std::move(deviceVersion)) {
  const auto parts = platform::dottedParts(deviceIp_);
  // localIp_ is assigned only when there are exactly four dotted parts, and a fourth part that is
  // not a valid octet gives 0.
  if (parts.size() == 4) localIp_ = platform::decimalOctet(parts[3]).value_or(0);
}

}  // namespace corvane
