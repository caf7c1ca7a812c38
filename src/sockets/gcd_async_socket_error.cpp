/*
 * Builds the TCP socket's error values. The timeout, maximum-length and closed-by-peer
 * constructors each pair a code of the socket's own domain with a localized message through the
 * base's domainError. Errno errors and TLS status errors go to their own domains.
 */
#include "sockets/gcd_async_socket_error.h"

#include "sockets/socket_error_support.h"

namespace corvane {

using platform::Error;

Error GCDAsyncSocketErrors::connectTimeoutError() {
  return domainError(
      GCDAsyncSocketErrorCode::connectTimeout,
      localizedString("GCDAsyncSocketConnectTimeoutError", "Attempt to connect to host timed out"));
}

Error GCDAsyncSocketErrors::readTimeoutError() {
  return domainError(GCDAsyncSocketErrorCode::readTimeout,
                     localizedString("GCDAsyncSocketReadTimeoutError", "Read operation timed out"));
}

Error GCDAsyncSocketErrors::writeTimeoutError() {
  return domainError(
      GCDAsyncSocketErrorCode::writeTimeout,
      localizedString("GCDAsyncSocketWriteTimeoutError", "Write operation timed out"));
}

Error GCDAsyncSocketErrors::readMaxedOutError() {
  return domainError(GCDAsyncSocketErrorCode::readMaxedOut,
                     localizedString("GCDAsyncSocketReadMaxedOutError",
                                     "Read operation reached set maximum length"));
}

Error GCDAsyncSocketErrors::connectionClosedError() {
  return domainError(GCDAsyncSocketErrorCode::connectionClosed,
                     localizedString("GCDAsyncSocketClosedError", "Socket closed by remote peer"));
}

Error GCDAsyncSocketErrors::errorWithErrno(int err, const std::string& reason) {
  return detail::errnoError(GCDAsyncSocketPOSIXErrorDomain, err, reason);
}

// The code is the status unchanged. The description is the domain name, " error " and the decimal
// status: status 12 gives "kCFStreamErrorDomainSSL error 12". A recovery suggestion is added on
// top.
Error GCDAsyncSocketErrors::sslError(int status) {
  Error e(GCDAsyncSocketSSLErrorDomain, status,
          std::string(GCDAsyncSocketSSLErrorDomain) + " error " + std::to_string(status));
  e.recoverySuggestion = "Error code definition can be found in Apple's SecureTransport.h";
  return e;
}

}  // namespace corvane
