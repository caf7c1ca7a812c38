/*
 * Finds this machine's local address, and the address and netmask of the interface named "en0", by
 * walking the getifaddrs list, and derives network and broadcast addresses from dotted text. The
 * detail functions take a list that was already fetched. The NetworkUtilities methods fetch the
 * list, pass it on and free it afterwards. Every address goes through numericHost and is compared
 * as text. ipOctets feeds networkAddress, and broadcastAddress parses that output again.
 */
#include "lookup/network_utilities.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/foundation/ipv4_text.h"
#include "platform/log/log.h"

namespace corvane {
namespace {

// The numeric host text of an IPv4 or IPv6 socket address; "" when it cannot be converted.
std::string numericHost(const sockaddr* address) {
  if (address == nullptr) {
    return {};
  }
  // Only the two families whose sockaddr sizes are known get a length; any other family, such as a
  // link-layer entry, yields "".
  socklen_t length = 0;
  if (address->sa_family == AF_INET) {
    length = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6) {
    length = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  std::array<char, 1025> host{};
  // NI_NUMERICHOST asks for the numeric form only, so no name lookup happens; any failure gives
  // "".
  if (getnameinfo(address, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return std::string(host.data());
}

// How many dot-separated parts of `text` are not empty.
std::size_t nonEmptyParts(std::string_view text) {
  std::size_t count = 0;
  for (const std::string_view part : platform::dottedParts(text)) {
    if (!part.empty()) {
      ++count;
    }
  }
  return count;
}

// An entry counts only if it has both a name and an IPv4 or IPv6 address; entries without an
// address are rejected before the address is dereferenced.
bool isAddressEntry(const ifaddrs* entry) {
  return entry->ifa_addr != nullptr && entry->ifa_name != nullptr &&
         (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6);
}

}  // namespace

namespace detail {

std::optional<std::string> localIPFromInterfaces(const ifaddrs* list) {
  std::optional<std::string> firstCandidate;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (!isAddressEntry(entry)) {
      continue;
    }
    const std::string text = numericHost(entry->ifa_addr);
    // Keeps only texts with at least four non-empty dotted parts, so IPv6 text such as "fe80::1"
    // and the "" of a failed conversion are passed over.
    if (nonEmptyParts(text) < 4) {
      continue;
    }
    const std::string_view name = entry->ifa_name;
    // An "en0" address is returned at once, even over a candidate found earlier in the list.
    if (name == "en0") {
      return text;
    }
    platform::log::debug("name = " + std::string(name) + ", ip =" + text);
    // Otherwise the first non-loopback address in list order is kept and returned when no "en0"
    // address appears; the result is nullopt when none qualifies.
    if (text != "127.0.0.1" && !firstCandidate) {
      firstCandidate = text;
    }
  }
  return firstCandidate;
}

NetInfo netInfoFromInterfaces(const ifaddrs* list) {
  NetInfo info;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries of other interfaces are skipped. For "en0", a later entry whose address and netmask
    // both convert overwrites an earlier one, so the last such entry wins, IPv4 or IPv6. A default
    // NetInfo comes back when none converts.
    if (!isAddressEntry(entry) || std::strcmp(entry->ifa_name, "en0") != 0) {
      continue;
    }
    const std::string address = numericHost(entry->ifa_addr);
    const std::string netmask = numericHost(entry->ifa_netmask);
    if (!address.empty() && !netmask.empty()) {
      info = NetInfo{address, netmask};
    }
  }
  return info;
}

}  // namespace detail

std::shared_ptr<NetworkUtilities> NetworkUtilities::sharedInstance() {
  // A function-local static is created once on first use, and every caller shares the same object.
  static const auto instance = std::make_shared<NetworkUtilities>();
  return instance;
}

std::optional<std::string> NetworkUtilities::getLocalIP() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) {
    return std::nullopt;
  }
  // The answer holds its own strings, so the list can be freed right after.
  auto answer = detail::localIPFromInterfaces(list);
  freeifaddrs(list);
  return answer;
}

NetInfo NetworkUtilities::getNetInfo() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) {
    return {};
  }
  NetInfo info = detail::netInfoFromInterfaces(list);
  freeifaddrs(list);
  return info;
}

// Yields one octet per dotted part; a part that decimalOctet rejects becomes 0 rather than being
// dropped, so the count of parts is kept.
std::vector<std::uint8_t> NetworkUtilities::ipOctets(const std::string& text) {
  std::vector<std::uint8_t> octets;
  for (const std::string_view part : platform::dottedParts(text)) {
    octets.push_back(platform::decimalOctet(part).value_or(0));
  }
  return octets;
}

std::string NetworkUtilities::networkAddress(const std::string& ip, const std::string& netmask) {
  std::vector<std::uint8_t> address = ipOctets(ip);
  const std::vector<std::uint8_t> mask = ipOctets(netmask);
  for (std::size_t i = 0; i < address.size(); ++i) {
    address[i] = static_cast<std::uint8_t>(address[i] & (i < mask.size() ? mask[i] : 0));
  }
  return platform::dottedText(address);
}

std::string NetworkUtilities::broadcastAddress(const std::string& ip, const std::string& netmask) {
  std::vector<std::uint8_t> network = ipOctets(networkAddress(ip, netmask));
  const std::vector<std::uint8_t> mask = ipOctets(netmask);
  for (std::size_t i = 0; i < network.size(); ++i) {
    const std::uint8_t m = i < mask.size() ? mask[i] : 0;
    network[i] = static_cast<std::uint8_t>(network[i] | static_cast<std::uint8_t>(~m));
  }
  return platform::dottedText(network);
}

}  // namespace corvane
