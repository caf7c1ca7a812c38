// Error values of the UDP socket: its own domain with codes 1..5, errno errors and
// resolver errors. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "platform/foundation/error.h"
#include "sockets/socket_error_support.h"

namespace corvane {

inline constexpr const char* GCDAsyncUdpSocketErrorDomain = "GCDAsyncUdpSocketErrorDomain";
// Domain of errors carrying an errno value.
inline constexpr const char* GCDAsyncUdpSocketPOSIXErrorDomain = kSocketPOSIXErrorDomain;
// Domain of name-resolver errors (getaddrinfo codes).
inline constexpr const char* GCDAsyncUdpSocketNetDBErrorDomain = kSocketNetDBErrorDomain;

// Codes of GCDAsyncUdpSocketErrorDomain.
enum class GCDAsyncUdpSocketErrorCode : long {
  badConfig = 1,
  badParam = 2,
  sendTimeout = 3,
  socketClosed = 4,
  other = 5,
};

constexpr const char* errorDomain(GCDAsyncUdpSocketErrorCode /*code*/) {
  return GCDAsyncUdpSocketErrorDomain;
}

// Constructors of the socket's error values; the shared ones (bad configuration, bad
// parameter, other, errnoError, gaiError, localizedString) come from the base.
struct GCDAsyncUdpSocketErrors : detail::SocketErrorsBase<GCDAsyncUdpSocketErrorCode> {
  static platform::Error sendTimeoutError();
  static platform::Error socketClosedError();
  // errno error: code errno, description the system's text, failure reason `reason`.
  static platform::Error errnoErrorWithReason(int err, const std::string& reason);
};

}  // namespace corvane
