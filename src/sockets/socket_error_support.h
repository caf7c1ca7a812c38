// Error values that the TCP and the UDP socket build alike: errno errors (the system's text,
// optionally a failure reason) and name-resolver errors (getaddrinfo codes). Each socket
// passes its own domain constant. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/error.h"

namespace corvane {

// The domains of errors carrying an errno value and of name-resolver errors (getaddrinfo
// codes), the same for both sockets.
inline constexpr const char* kSocketPOSIXErrorDomain = "POSIXErrorDomain";
inline constexpr const char* kSocketNetDBErrorDomain = "kCFStreamErrorDomainNetDB";

}  // namespace corvane

namespace corvane::detail {

// Code `err`, description the system's text for it.
platform::Error errnoError(const char* domain, int err,
                           std::optional<std::string> failureReason = std::nullopt);
// Code `gaiCode`, description the resolver's text for it.
platform::Error resolverError(const char* domain, int gaiCode);
// The system's text for `err` as a string (thread-safe).
std::string systemMessage(int err);
// Prints "what: <system text for err>" as one line to standard error.
void printSystemMessage(const char* what, int err);

// The error constructors both sockets' error classes share. `Code` is the socket's code
// enumeration, with the cases badConfig, badParam and other; `errorDomain(Code)` (found next to
// the enumeration) names the socket's own domain.
template <typename Code>
struct SocketErrorsBase {
  static platform::Error badConfigError(const std::string& text) {
    return domainError(Code::badConfig, text);
  }
  static platform::Error badParamError(const std::string& text) {
    return domainError(Code::badParam, text);
  }
  static platform::Error otherError(const std::string& text) {
    return domainError(Code::other, text);
  }
  // errno error: code errno, description the system's text.
  static platform::Error errnoError(int err) {
    return detail::errnoError(kSocketPOSIXErrorDomain, err);
  }
  // Resolver error: the getaddrinfo code and its text.
  static platform::Error gaiError(int gaiCode) {
    return resolverError(kSocketNetDBErrorDomain, gaiCode);
  }
  // The localised text for `key` in the socket's strings table; no translations are shipped,
  // so this is the default text.
  static std::string localizedString(const std::string& /*key*/, const std::string& defaultText) {
    return defaultText;
  }

 protected:
  static platform::Error domainError(Code code, std::string text) {
    return platform::Error(errorDomain(code), static_cast<long>(code), std::move(text));
  }
};

}  // namespace corvane::detail
