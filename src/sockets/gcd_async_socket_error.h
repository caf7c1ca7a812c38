// Error values of the TCP socket: its own domain with codes 1..8, errno errors, resolver
// errors and TLS status errors. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "platform/foundation/error.h"
#include "sockets/socket_error_support.h"

namespace corvane {

inline constexpr const char* GCDAsyncSocketErrorDomain = "GCDAsyncSocketErrorDomain";
// Domain of errors carrying an errno value.
inline constexpr const char* GCDAsyncSocketPOSIXErrorDomain = kSocketPOSIXErrorDomain;
// Domain of name-resolver errors (getaddrinfo codes).
inline constexpr const char* GCDAsyncSocketNetDBErrorDomain = kSocketNetDBErrorDomain;
// Domain of TLS status errors.
inline constexpr const char* GCDAsyncSocketSSLErrorDomain = "kCFStreamErrorDomainSSL";

// Codes of GCDAsyncSocketErrorDomain.
enum class GCDAsyncSocketErrorCode : long {
  badConfig = 1,
  badParam = 2,
  connectTimeout = 3,
  readTimeout = 4,
  writeTimeout = 5,
  readMaxedOut = 6,
  connectionClosed = 7,
  other = 8,
};

constexpr const char* errorDomain(GCDAsyncSocketErrorCode /*code*/) {
  return GCDAsyncSocketErrorDomain;
}

// Constructors of the socket's error values; the shared ones (bad configuration, bad
// parameter, other, errnoError, gaiError, localizedString) come from the base.
struct GCDAsyncSocketErrors : detail::SocketErrorsBase<GCDAsyncSocketErrorCode> {
  static platform::Error connectTimeoutError();
  static platform::Error readTimeoutError();
  static platform::Error writeTimeoutError();
  static platform::Error readMaxedOutError();
  static platform::Error connectionClosedError();
  // errno error: code errno, description the system's text, failure reason `reason`.
  static platform::Error errorWithErrno(int err, const std::string& reason);
  static platform::Error sslError(int status);
};

}  // namespace corvane
