/*
 * Builds the UDP socket's own error values. The send time-out and closed errors take codes 3 and 4
 * of GCDAsyncUdpSocketErrorDomain with a localized description, and errno errors go to the POSIX
 * domain through detail::errnoError.
 */
#include "sockets/gcd_async_udp_socket_error.h"

#include "sockets/socket_error_support.h"

namespace corvane {

using platform::Error;

Error GCDAsyncUdpSocketErrors::sendTimeoutError() {
  return domainError(
      GCDAsyncUdpSocketErrorCode::sendTimeout,
      localizedString("GCDAsyncUdpSocketSendTimeoutError", "Send operation timed out"));
}

Error GCDAsyncUdpSocketErrors::socketClosedError() {
  return domainError(GCDAsyncUdpSocketErrorCode::socketClosed,
                     localizedString("GCDAsyncUdpSocketClosedError", "Socket closed"));
}

Error GCDAsyncUdpSocketErrors::errnoErrorWithReason(int err, const std::string& reason) {
  return detail::errnoError(GCDAsyncUdpSocketPOSIXErrorDomain, err, reason);
}

}  // namespace corvane
