// GCDAsyncSocket: TLS. The start request travels through both queues as a marker; once both
// reached it the session is set up from the settings and the handshake runs on the socket's
// own descriptor reads and writes. Reading and writing on the secured socket decrypt and
// encrypt through the same session.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

#include "sockets/gcd_async_read_packet.h"
#include "sockets/gcd_async_socket.h"
#include "sockets/gcd_async_socket_private.h"
#include "sockets/gcd_async_special_packet.h"
#include "sockets/gcd_async_write_packet.h"

namespace corvane {

namespace st = platform::secure_transport;
using Errors = GCDAsyncSocketErrors;

namespace {

// Starting capacity of the pre-buffer that holds raw descriptor bytes for the session.
// ensureCapacityForWrite is called on it before any larger copy or read into it.
constexpr size_t kSSLPreBufferCapacity = 4096;
// Largest plaintext chunk handed to the session per write call. A 100000-byte packet goes over as
// 32768, 32768, 32768 and 1696 bytes, each chunk only after the previous one was taken.
constexpr size_t kSSLMaxBytesToWrite = 32768;

// Looks a key up in the settings map. It returns nullptr when the key is absent, so callers can
// tell a missing key from a key holding an unexpected type.
const std::any* settingFor(const GCDAsyncSocketTLSSettings& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &it->second;
}

// Typed view of a setting. It is nullptr when the setting is absent or holds another type, because
// the pointer form of std::any_cast returns null on a type mismatch instead of throwing.
template <class T>
const T* valueOf(const std::any* value) {
  return value != nullptr ? std::any_cast<T>(value) : nullptr;
}

// True only when the key is present and holds a bool set to true. A missing key, or a value of
// another type such as an int 1, reads as false.
bool boolSetting(const GCDAsyncSocketTLSSettings& settings, const char* key) {
  const bool* value = valueOf<bool>(settingFor(settings, key));
  return value != nullptr && *value;
}

// A protocol version given as SSLProtocol or as a plain integer.
std::optional<st::SSLProtocol> protocolValue(const std::any* value) {
  // The types are checked exactly and in order: SSLProtocol, then int, then long. A long outside
  // the 32-bit range gives nullopt rather than a truncated value, so a long of 2^40 makes the
  // caller fail with "Invalid value".
  if (const auto* p = valueOf<st::SSLProtocol>(value)) return *p;
  if (const auto* i = valueOf<int>(value)) return static_cast<st::SSLProtocol>(*i);
  if (const auto* l = valueOf<long>(value)) {
    if (*l >= INT32_MIN && *l <= INT32_MAX) return static_cast<st::SSLProtocol>(*l);
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Request and start

void GCDAsyncSocket::startTLS(GCDAsyncSocketTLSSettings tlsSettings) {
  // The settings travel in one marker packet pushed onto both queues. Every read and write queued
  // before startTLS is therefore served before either side reaches the marker.
  auto packet = std::make_shared<GCDAsyncSpecialPacket>(std::move(tlsSettings));
  socketQueue->async([self = shared_from_this(), packet = std::move(packet)] {
    const uint32_t f = self->flags;
    // The call is ignored before the socket has begun, once I/O is refused, or when a start is
    // already requested. Only the first accepted call puts a marker on the queues.
    if ((f & begun) == 0 || (f & ioRefused) != 0 || (f & tlsRequested) != 0) return;
    self->readQueue.push_back(packet);
    self->writeQueue.push_back(packet);
    self->flags |= tlsRequested;
    // Either queue may already have the marker at its front. Serving both lets each side reach it,
    // and maybeStartTLS acts only once both ready flags are set.
    self->maybeDequeueRead();
    self->maybeDequeueWrite();
  });
}

// Called as each side reaches the marker. The first call finds one flag missing and does nothing;
// the second call starts the session.
void GCDAsyncSocket::maybeStartTLS() {
  if ((flags & tlsReadSideReady) != 0 && (flags & tlsWriteSideReady) != 0) ssl_startTLS();
}

void GCDAsyncSocket::ssl_startTLS() {
  // The marker is read from currentRead, so the read side must have dequeued it. Anything else in
  // currentRead closes the socket.
  const auto* tlsPacket = dynamic_cast<const GCDAsyncSpecialPacket*>(currentRead.get());
  if (tlsPacket == nullptr) {
    closeWithError(Errors::otherError("Logic error"));
    return;
  }
  // Keep the settings alive whatever happens to the queues meanwhile.
  const auto packetRef = currentRead;
  const GCDAsyncSocketTLSSettings& tlsSettings = tlsPacket->tlsSettings;
  // The role comes from kCFStreamSSLIsServer. An absent or non-bool value means a client session.
  const bool isServer = boolSetting(tlsSettings, st::kCFStreamSSLIsServer);

  sslContext_ = st::SSLContext::create(
      isServer ? st::SSLProtocolSide::kSSLServerSide : st::SSLProtocolSide::kSSLClientSide,
      st::SSLConnectionType::kSSLStreamType);
  if (!sslContext_) {
    closeWithError(Errors::otherError("Error in SSLCreateContext"));
    return;
  }
  // The session does its I/O through the two static trampolines. setConnection(this) hands the
  // socket back to them as the connection reference.
  if (sslContext_->setIOFuncs(&SSLReadFunction, &SSLWriteFunction) != st::noErr) {
    closeWithError(Errors::otherError("Error in SSLSetIOFuncs"));
    return;
  }
  if (sslContext_->setConnection(this) != st::noErr) {
    closeWithError(Errors::otherError("Error in SSLSetConnection"));
    return;
  }
  // Manual trust makes the handshake stop with errSSLPeerAuthCompleted once the server's
  // certificate is in, so the delegate can judge it in ssl_continueSSLHandshake. Only a client
  // socket may ask for this.
  if (boolSetting(tlsSettings, GCDAsyncSocketManuallyEvaluateTrust)) {
    if (isServer) {
      closeWithError(
          Errors::otherError("Manual trust validation is not supported for server sockets"));
      return;
    }
    if (sslContext_->setSessionOption(st::SSLSessionOption::kSSLSessionOptionBreakOnServerAuth,
                                      true) != st::noErr) {
      closeWithError(Errors::otherError("Error in SSLSetSessionOption"));
      return;
    }
  }
  std::optional<Error> failure;
  // On false, ssl_applySettings has already stored an error naming the bad key or the failing
  // call.
  if (!ssl_applySettings(tlsSettings, &failure)) {
    closeWithError(failure);
    return;
  }

  // Bytes already received belong to the handshake.
  sslPreBuffer = std::make_unique<GCDAsyncSocketPreBuffer>(kSSLPreBufferCapacity);
  // The TLS pre-buffer is drained by sslReadWithBuffer before the descriptor. Moving the bytes
  // also leaves the plain pre-buffer empty for decrypted data. For example, 300 waiting bytes are
  // copied over and both counts are adjusted by 300.
  const size_t preBufferLength = preBuffer.availableBytes();
  if (preBufferLength > 0) {
    try {
      sslPreBuffer->ensureCapacityForWrite(preBufferLength);
    } catch (const std::bad_alloc&) {
      closeWithError(Errors::errnoError(ENOMEM));
      return;
    }
    std::memcpy(sslPreBuffer->writeBuffer(), preBuffer.readBuffer(), preBufferLength);
    preBuffer.didRead(preBufferLength);
    sslPreBuffer->didWrite(preBufferLength);
  }
  // Both codes must start clear. doReadData continues the handshake on new bytes only while
  // lastSSLHandshakeError is errSSLWouldBlock, and doReadEOF reports sslErrCode when it is set.
  sslErrCode = 0;
  lastSSLHandshakeError = 0;
  // Runs the first handshake step now. If it returns errSSLWouldBlock, doReadData continues the
  // handshake when bytes arrive.
  ssl_continueSSLHandshake();
}

// Applies each recognized key in turn and stops at the first bad value or failing context call.
// Keys absent from the map leave the context untouched.
bool GCDAsyncSocket::ssl_applySettings(const GCDAsyncSocketTLSSettings& tlsSettings,
                                       std::optional<Error>* failure) {
  // Stores the error in failure and returns false, so each check fits in one return statement.
  auto fail = [failure](const char* text) {
    *failure = Errors::otherError(text);
    return false;
  };
  st::SSLContext& ctx = *sslContext_;

  // The peer name may be a std::string, even an empty one, or a const char* that is not null. Any
  // other type fails.
  if (const std::any* value = settingFor(tlsSettings, st::kCFStreamSSLPeerName)) {
    std::optional<std::string> peerName;
    if (const auto* text = valueOf<std::string>(value)) peerName = *text;
    if (const auto* literal = valueOf<const char*>(value); literal != nullptr && *literal) {
      peerName = std::string(*literal);
    }
    if (!peerName) return fail("Invalid value for kCFStreamSSLPeerName.");
    if (ctx.setPeerDomainName(*peerName) != st::noErr) {
      return fail("Error in SSLSetPeerDomainName");
    }
  }
  // Certificates must be held as a SecItemList; no other type is converted.
  if (const std::any* value = settingFor(tlsSettings, st::kCFStreamSSLCertificates)) {
    const auto* certificates = valueOf<st::SecItemList>(value);
    if (certificates == nullptr) return fail("Invalid value for kCFStreamSSLCertificates.");
    if (ctx.setCertificate(*certificates) != st::noErr) return fail("Error in SSLSetCertificate");
  }
  if (const std::any* value = settingFor(tlsSettings, GCDAsyncSocketSSLPeerID)) {
    const auto* peerID = valueOf<Bytes>(value);
    if (peerID == nullptr) return fail("Invalid value for GCDAsyncSocketSSLPeerID.");
    if (ctx.setPeerID(*peerID) != st::noErr) return fail("Error in SSLSetPeerID");
  }
  // The minimum and maximum are parsed by protocolValue and applied separately, minimum first.
  // Each can fail on its own type or on the context's answer.
  if (const std::any* value = settingFor(tlsSettings, GCDAsyncSocketSSLProtocolVersionMin)) {
    const auto version = protocolValue(value);
    if (!version) return fail("Invalid value for GCDAsyncSocketSSLProtocolVersionMin.");
    if (ctx.setProtocolVersionMin(*version) != st::noErr) {
      return fail("Error in SSLSetProtocolVersionMin");
    }
  }
  if (const std::any* value = settingFor(tlsSettings, GCDAsyncSocketSSLProtocolVersionMax)) {
    const auto version = protocolValue(value);
    if (!version) return fail("Invalid value for GCDAsyncSocketSSLProtocolVersionMax.");
    if (ctx.setProtocolVersionMax(*version) != st::noErr) {
      return fail("Error in SSLSetProtocolVersionMax");
    }
  }
  // Boolean options must be real bools. An explicit false is passed to the context, not skipped.
  if (const std::any* value = settingFor(tlsSettings, GCDAsyncSocketSSLSessionOptionFalseStart)) {
    const auto* on = valueOf<bool>(value);
    if (on == nullptr) return fail("Invalid value for GCDAsyncSocketSSLSessionOptionFalseStart.");
    if (ctx.setSessionOption(st::SSLSessionOption::kSSLSessionOptionFalseStart, *on) != st::noErr) {
      return fail("Error in SSLSetSessionOption (kSSLSessionOptionFalseStart)");
    }
  }
  if (const std::any* value =
          settingFor(tlsSettings, GCDAsyncSocketSSLSessionOptionSendOneByteRecord)) {
    const auto* on = valueOf<bool>(value);
    if (on == nullptr) {
      return fail("Invalid value for GCDAsyncSocketSSLSessionOptionSendOneByteRecord.");
    }
    if (ctx.setSessionOption(st::SSLSessionOption::kSSLSessionOptionSendOneByteRecord, *on) !=
        st::noErr) {
      return fail("Error in SSLSetSessionOption (kSSLSessionOptionSendOneByteRecord)");
    }
  }
  // Cipher suites are taken as a vector of 16-bit suite numbers and passed on as given.
  if (const std::any* value = settingFor(tlsSettings, GCDAsyncSocketSSLCipherSuites)) {
    const auto* ciphers = valueOf<std::vector<uint16_t>>(value);
    if (ciphers == nullptr) return fail("Invalid value for GCDAsyncSocketSSLCipherSuites.");
    if (ctx.setEnabledCiphers(*ciphers) != st::noErr) return fail("Error in SSLSetEnabledCiphers");
  }
  if (const std::any* value = settingFor(tlsSettings, GCDAsyncSocketSSLDiffieHellmanParameters)) {
    const auto* params = valueOf<Bytes>(value);
    if (params == nullptr) {
      return fail("Invalid value for GCDAsyncSocketSSLDiffieHellmanParameters.");
    }
    if (ctx.setDiffieHellmanParams(*params) != st::noErr) {
      return fail("Error in SSLSetDiffieHellmanParams");
    }
  }

  // Options of the stream layer this socket does not offer.
  static const char* const kRefusedKeys[] = {
      st::kCFStreamSSLAllowsAnyRoot, st::kCFStreamSSLAllowsExpiredRoots,
      st::kCFStreamSSLValidatesCertificateChain, st::kCFStreamSSLAllowsExpiredCertificates,
      st::kCFStreamSSLLevel};
  // These keys are checked only after all accepted keys have been applied to the context. The
  // error names the first refused key found in this array's order.
  for (const char* key : kRefusedKeys) {
    if (settingFor(tlsSettings, key) != nullptr) {
      *failure = Errors::otherError(std::string("Security option unavailable - ") + key);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Handshake

void GCDAsyncSocket::ssl_continueSSLHandshake() {
  // Runs one handshake step. Its status is kept in lastSSLHandshakeError so doReadData knows to
  // resume the handshake when bytes arrive.
  const st::OSStatus status = sslContext_->handshake();
  lastSSLHandshakeError = status;

  // Success ends both marker packets: the read and the write holding the marker are cleared. Each
  // queue then goes on with the requests queued after startTLS.
  if (status == st::noErr) {
    flags &= ~(tlsReadSideReady | tlsWriteSideReady);
    flags |= secured;  // tlsRequested stays set: a second startTLS is refused
    notifyDelegate(
        [](GCDAsyncSocketDelegate& d, const SocketPtr& sock) { d.socketDidSecure(sock); });
    endCurrentRead();
    endCurrentWrite();
    maybeDequeueRead();
    maybeDequeueWrite();
    return;
  }
  // The handshake paused after the peer's certificate. The trust object goes to the delegate, and
  // nothing resumes until its answer comes back through the completion handler.
  if (status == st::errSSLPeerAuthCompleted) {
    std::shared_ptr<st::SecTrust> trust;
    const st::OSStatus copied = sslContext_->copyPeerTrust(&trust);
    if (copied != st::noErr) {
      closeWithError(Errors::sslError(copied));
      return;
    }
    // Snapshot of stateIndex. ssl_shouldTrustPeer bumps the index on the first answer it accepts.
    // If index 5 is answered it becomes 6, and a second answer carrying 5 is dropped.
    const int aStateIndex = stateIndex;
    std::weak_ptr<GCDAsyncSocket> weakSelf = weak_from_this();
    QueuePtr sq = socketQueue;
    // Whatever thread calls the handler, the answer runs on the socket queue. The handler holds
    // the socket only weakly, so a handler kept by the delegate does not keep the socket alive.
    std::function<void(bool)> completionHandler = [weakSelf, sq, aStateIndex](bool shouldTrust) {
      sq->async([weakSelf, aStateIndex, shouldTrust] {
        if (auto strongSelf = weakSelf.lock()) {
          strongSelf->ssl_shouldTrustPeer(shouldTrust, aStateIndex);
        }
      });
    };
    static constexpr const char* kNotImplemented =
        "GCDAsyncSocketManuallyEvaluateTrust specified in tlsSettings, but delegate doesn't "
        "implement socket:shouldTrustPeer:";
    // Without a delegate queue or a live delegate nobody can answer. The socket closes at once
    // instead of staying paused.
    const QueuePtr dq = delegateQueue_;
    DelegatePtr theDelegate = delegate_.lock();
    if (!dq || !theDelegate) {
      closeWithError(Errors::otherError(kNotImplemented));
      return;
    }
    auto self = shared_from_this();
    dq->async([self, theDelegate, trust, completionHandler, aStateIndex, sq] {
      // The delegate is called on the delegate queue. A false return means it did not take the
      // trust; the close then hops back to the socket queue and is skipped if stateIndex has
      // changed since the pause.
      if (theDelegate->socketDidReceiveTrust(self, trust, completionHandler)) return;
      sq->async([self, aStateIndex] {
        if (self->stateIndex == aStateIndex)
          self->closeWithError(Errors::otherError(kNotImplemented));
      });
    });
    return;
  }
  if (status == st::errSSLWouldBlock) return;  // continued when the descriptor is ready
  // Any other status closes the socket with that status in the TLS error domain.
  closeWithError(Errors::sslError(status));
}

void GCDAsyncSocket::ssl_shouldTrustPeer(bool shouldTrust, int aStateIndex) {
  if (aStateIndex != stateIndex) return;  // closed meanwhile, or already answered
  // The index is bumped before acting, so a repeated answer for the same pause does nothing.
  ++stateIndex;
  if (shouldTrust) {
    ssl_continueSSLHandshake();
  } else {
    // A refusal is reported as errSSLPeerBadCert, whatever the handshake had returned.
    closeWithError(Errors::sslError(st::errSSLPeerBadCert));
  }
}

// ---------------------------------------------------------------------------------------
// The session's I/O

st::OSStatus GCDAsyncSocket::SSLReadFunction(st::SSLConnectionRef connection, void* data,
                                             size_t* dataLength) {
  // connection is the pointer given to setConnection in ssl_startTLS, so it is cast straight back
  // to the socket. The const_cast only undoes the const of the reference type.
  auto* sock = const_cast<GCDAsyncSocket*>(static_cast<const GCDAsyncSocket*>(connection));
  return sock->sslReadWithBuffer(data, dataLength);
}

st::OSStatus GCDAsyncSocket::SSLWriteFunction(st::SSLConnectionRef connection, const void* data,
                                              size_t* dataLength) {
  auto* sock = const_cast<GCDAsyncSocket*>(static_cast<const GCDAsyncSocket*>(connection));
  return sock->sslWriteWithBuffer(data, dataLength);
}

// Supplies raw bytes to the session. It returns noErr only when the whole request was filled,
// errSSLWouldBlock with a partial count when bytes ran out, and errSSLClosedAbort after a read
// error or end of stream.
st::OSStatus GCDAsyncSocket::sslReadWithBuffer(void* buffer, size_t* bufferLength) {
  // Nothing is known to be waiting. The read source is resumed, so its next event sets
  // socketFDBytesAvailable and the session can ask again.
  if (socketFDBytesAvailable == 0 && sslPreBuffer->availableBytes() == 0) {
    resumeReadSource();
    *bufferLength = 0;
    return st::errSSLWouldBlock;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const size_t totalBytesRequested = *bufferLength;
  size_t totalBytesLeftToBeRead = totalBytesRequested;
  size_t bytesRead = 0;

  // From the TLS pre-buffer first.
  const size_t sslPreBufferLength = sslPreBuffer->availableBytes();
  if (sslPreBufferLength > 0) {
    const size_t bytesToCopy = std::min(sslPreBufferLength, totalBytesLeftToBeRead);
    std::memcpy(out, sslPreBuffer->readBuffer(), bytesToCopy);
    sslPreBuffer->didRead(bytesToCopy);
    bytesRead += bytesToCopy;
    totalBytesLeftToBeRead -= bytesToCopy;
  }

  // Then from the descriptor.
  bool done = totalBytesLeftToBeRead == 0;
  bool socketError = false;
  if (!done && socketFDBytesAvailable > 0) {
    const int socketFD = connectedDescriptor();
    bool readIntoPreBuffer = false;
    size_t bytesToRead = totalBytesLeftToBeRead;
    uint8_t* target = out + bytesRead;
    // When the descriptor holds more than the session asked for, all of it is read into the TLS
    // pre-buffer and only the request is copied out. A request of 5 with 1000 bytes available
    // reads 1000, hands 5 over and keeps 995 for later calls.
    if (socketFDBytesAvailable > totalBytesLeftToBeRead) {
      // More than needed: take all of it, keep the rest for the next call.
      try {
        sslPreBuffer->ensureCapacityForWrite(socketFDBytesAvailable);
        readIntoPreBuffer = true;
        bytesToRead = socketFDBytesAvailable;
        target = sslPreBuffer->writeBuffer();
      } catch (const std::bad_alloc&) {
        readIntoPreBuffer = false;  // read only what was asked for
      }
    }
    const ssize_t result = ::read(socketFD, target, bytesToRead);
    if (result < 0) {
      const int err = errno;
      // A would-block or interrupted read is not an error. The estimate is zeroed either way, so
      // the next call waits for the source.
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) socketError = true;
      socketFDBytesAvailable = 0;
    } else if (result == 0) {
      socketError = true;  // end of stream
      socketFDBytesAvailable = 0;
    } else {
      const auto bytesReadFromSocket = static_cast<size_t>(result);
      // Clamped at 0, since the read may return more than the source's earlier count.
      socketFDBytesAvailable = socketFDBytesAvailable > bytesReadFromSocket
                                   ? socketFDBytesAvailable - bytesReadFromSocket
                                   : 0;
      if (readIntoPreBuffer) {
        sslPreBuffer->didWrite(bytesReadFromSocket);
        const size_t bytesToCopy = std::min(totalBytesLeftToBeRead, bytesReadFromSocket);
        std::memcpy(out + bytesRead, sslPreBuffer->readBuffer(), bytesToCopy);
        sslPreBuffer->didRead(bytesToCopy);
        bytesRead += bytesToCopy;
        totalBytesLeftToBeRead -= bytesToCopy;
      } else {
        bytesRead += bytesReadFromSocket;
        totalBytesLeftToBeRead -= bytesReadFromSocket;
      }
      done = totalBytesLeftToBeRead == 0;
    }
  }
  *bufferLength = bytesRead;
  // Even when the call fails, bufferLength already carries the bytes delivered before the failure.
  if (done) return st::noErr;
  if (socketError) return st::errSSLClosedAbort;
  return st::errSSLWouldBlock;
}

// Sends the session's encrypted bytes straight to the descriptor, with MSG_NOSIGNAL so a closed
// peer raises no SIGPIPE. A short send reports the count sent together with errSSLWouldBlock.
st::OSStatus GCDAsyncSocket::sslWriteWithBuffer(const void* buffer, size_t* bufferLength) {
  // writable is cleared when a send blocks. Until the write source sets it again, every call
  // returns errSSLWouldBlock without touching the descriptor.
  if ((flags & writable) == 0) {
    resumeWriteSource();
    *bufferLength = 0;
    return st::errSSLWouldBlock;
  }
  const size_t bytesToWrite = *bufferLength;
  const ssize_t result = ::send(connectedDescriptor(), buffer, bytesToWrite, MSG_NOSIGNAL);
  if (result <= 0) {
    const int err = errno;
    // A send that returns 0 counts as a would-block. Any other errno becomes errSSLClosedAbort.
    const bool wouldBlock = result == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
    // The descriptor is full: wait for the write source, which also continues a handshake
    // that waits for these bytes to go out.
    flags &= ~writable;
    resumeWriteSource();
    *bufferLength = 0;
    return wouldBlock ? st::errSSLWouldBlock : st::errSSLClosedAbort;
  }
  *bufferLength = static_cast<size_t>(result);
  return *bufferLength == bytesToWrite ? st::noErr : st::errSSLWouldBlock;
}

// ---------------------------------------------------------------------------------------
// Encrypted reading and writing

void GCDAsyncSocket::continueWriteWaitingForPeer() {
  // The read source's handler calls this after every read event. The flag is cleared before the
  // retry so that doWriteData can set it again if the write still waits.
  if ((flags & sslWriteWaitsForPeer) == 0) return;
  flags &= ~sslWriteWaitsForPeer;
  doWriteData();
  // The write's handshake may have taken application data on the way: a read waiting for the
  // descriptor gets it now.
  size_t buffered = 0;
  // Bytes decrypted during the write's handshake have already left the descriptor, so they bring
  // no further read event. A waiting read is therefore served here.
  if (currentRead && sslContext_ && sslContext_->getBufferedReadSize(&buffered) == st::noErr &&
      buffered > 0) {
    doReadData();
  }
}

// Decrypts everything the session can give into the plain pre-buffer. It returns true only when
// the session reported the peer's close, with that status kept in sslErrCode. Unless atEndOfStream
// is set, it does nothing while the pre-buffer still holds bytes.
bool GCDAsyncSocket::flushSSLBuffers(bool atEndOfStream) {
  if (!sslContext_ || (!atEndOfStream && preBuffer.availableBytes() > 0)) return false;
  auto estimate = [this] {
    size_t buffered = 0;
    sslContext_->getBufferedReadSize(&buffered);
    // The estimate is raw bytes on the descriptor, plus raw bytes in the TLS pre-buffer, plus
    // decrypted bytes the session holds. The pre-buffer is grown to at least this size before each
    // read.
    return socketFDBytesAvailable + (sslPreBuffer ? sslPreBuffer->availableBytes() : 0) + buffered;
  };
  for (uint64_t estimatedBytesAvailable = estimate(); estimatedBytesAvailable > 0;
       estimatedBytesAvailable = estimate()) {
    try {
      preBuffer.ensureCapacityForWrite(estimatedBytesAvailable);
    } catch (const std::bad_alloc&) {
      return false;
    }
    size_t bytesRead = 0;
    const st::OSStatus result =
        sslContext_->read(preBuffer.writeBuffer(), estimatedBytesAvailable, &bytesRead);
    if (bytesRead > 0) preBuffer.didWrite(bytesRead);
    // Either close status ends the loop with true, even when this read also produced bytes. Those
    // bytes were already kept by didWrite above.
    if (result == st::errSSLClosedGraceful || result == st::errSSLClosedAbort) {
      sslErrCode = result;
      return true;
    }
    // errSSLWouldBlock or any other status stops the loop with false; the status is not reported
    // from here.
    if (result != st::noErr) break;
  }
  return false;
}

// Fills the buffer with repeated session reads until length bytes are in or a status other than
// noErr comes back. The count read so far is returned whatever the status.
uint64_t GCDAsyncSocket::readDecrypted(uint8_t* buffer, uint64_t length, bool* waiting,
                                       bool* socketEOF, std::optional<Error>* error) {
  uint64_t bytesRead = 0;
  st::OSStatus result = st::noErr;
  do {
    size_t loopBytesRead = 0;
    result = sslContext_->read(buffer + bytesRead, length - bytesRead, &loopBytesRead);
    bytesRead += loopBytesRead;
  } while (result == st::noErr && bytesRead < length);
  if (result == st::errSSLWouldBlock) {
    *waiting = true;
  } else if (result == st::errSSLClosedGraceful || result == st::errSSLClosedAbort) {
    // The peer ended the stream: what was read still counts.
    *socketEOF = true;
    sslErrCode = result;
  } else if (result != st::noErr) {
    *error = Errors::sslError(result);
  }
  return bytesRead;
}

// Encrypts the packet's unsent bytes. It returns how many plaintext bytes the session has taken
// and, for a cached chunk, actually sent; why it stopped is reported through the out-flags.
uint64_t GCDAsyncSocket::writeEncrypted(const GCDAsyncWritePacket& packet, bool* waiting,
                                        bool* waitingForPeer, bool* endedByPeer,
                                        std::optional<Error>* error) {
  uint64_t bytesWritten = 0;
  bool hasNewDataToWrite = true;
  // The cached chunk is counted only once the flush succeeds. A 32768-byte chunk cached on the
  // last call adds 32768 to bytesWritten now.
  if (sslWriteCachedLength > 0) {
    // A chunk handed over earlier has not been sent completely yet: send the rest first.
    size_t processed = 0;
    const st::OSStatus result = sslContext_->write(nullptr, 0, &processed);
    if (result == st::noErr) {
      bytesWritten = sslWriteCachedLength;
      sslWriteCachedLength = 0;
      // When that chunk was the packet's tail, no new bytes remain and the loop below is skipped.
      if (packet.buffer.size() == packet.bytesDone + bytesWritten) hasNewDataToWrite = false;
    } else {
      if (result == st::errSSLWouldBlock) {
        *waiting = true;
      } else {
        *error = Errors::sslError(result);
      }
      // If the flush fails, no new data is handed over, so the pending chunk stays first.
      hasNewDataToWrite = false;
    }
  }
  if (!hasNewDataToWrite) return bytesWritten;

  const uint8_t* buffer = packet.buffer.data() + packet.bytesDone + bytesWritten;
  uint64_t bytesRemaining = packet.buffer.size() - packet.bytesDone - bytesWritten;
  while (bytesRemaining > 0) {
    const size_t sslBytesToWrite =
        static_cast<size_t>(std::min<uint64_t>(bytesRemaining, kSSLMaxBytesToWrite));
    size_t sslBytesWritten = 0;
    const st::OSStatus result = sslContext_->write(buffer, sslBytesToWrite, &sslBytesWritten);
    if (result == st::noErr) {
      buffer += sslBytesWritten;
      bytesWritten += sslBytesWritten;
      bytesRemaining -= sslBytesWritten;
    } else {
      // The taken chunk is not added to bytesWritten now. The cache makes the next call flush it
      // first and count it only then.
      if (result == st::errSSLWouldBlock && sslBytesWritten == sslBytesToWrite) {
        // The session took the chunk and sends it once the descriptor drains.
        *waiting = true;
        sslWriteCachedLength = sslBytesToWrite;
      } else if (result == st::errSSLWouldBlock) {
        // Not taken: the same chunk is handed over again later. Either earlier records wait
        // for room on the descriptor (which then is no longer writable), or a handshake the
        // peer asked for waits for the peer's messages.
        if ((flags & writable) != 0 && (flags & peerEOF) != 0) {
          // The peer ended its stream: the handshake the write waits for cannot finish. After
          // its closing alert that is the end of a clean stream; without one, a broken one.
          if (sslErrCode == st::errSSLClosedGraceful) {
            *endedByPeer = true;
          } else {
            *error = Errors::sslError(st::errSSLClosedAbort);
          }
        } else if ((flags & writable) != 0) {
          *waitingForPeer = true;
        } else {
          *waiting = true;
        }
      } else if (result == st::errSSLClosedGraceful) {
        // The peer's closing alert came with the handshake messages this write read: the end
        // of the stream, met on the write's side.
        sslErrCode = result;
        *endedByPeer = true;
      } else {
        *error = Errors::sslError(result);
      }
      // Any status other than noErr ends this call, and the bytes counted so far are still
      // returned.
      break;
    }
  }
  return bytesWritten;
}

}  // namespace corvane
