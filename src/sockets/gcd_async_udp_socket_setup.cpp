// Descriptors and their sources, binding, connecting, multicast membership, port reuse and
// broadcast of the UDP socket. Everything here runs on the socket queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sockets/gcd_async_udp_socket.h"
#include "sockets/socket_address.h"
#include "sockets/socket_source_support.h"

namespace corvane {

using platform::Error;
using platform::dispatch::Source;
using Errors = GCDAsyncUdpSocketErrors;

namespace {

constexpr const char* kBothDisabledText =
    "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.";

// A null errPtr is allowed: the error is then dropped, and only the false or -1 return tells the
// caller of the failure.
void udpSetError(Error* errPtr, Error error) {
  if (errPtr != nullptr) *errPtr = std::move(error);
}

}  // namespace

// ---- common check

bool GCDAsyncUdpSocket::preOp(Error* errPtr) {
  // The first check of every request below. The delegate is held weakly, so a delegate that has
  // since been destroyed counts as not set.
  if (delegate_.expired()) {
    udpSetError(errPtr, Errors::badConfigError(
                            "Attempting to use socket without a delegate. Set a delegate first."));
    return false;
  }
  if (!delegateQueue_) {
    udpSetError(errPtr, Errors::badConfigError("Attempting to use socket without a delegate "
                                               "queue. Set a delegate queue first."));
    return false;
  }
  return true;
}

bool GCDAsyncUdpSocket::preBind(Error* errPtr) {
  if (!preOp(errPtr)) return false;
  // A socket is bound at most once, and only before any connect: once a connect is queued or done,
  // the peer is fixed and maybeConnect marks the socket bound itself.
  if ((flags_ & bound) != 0) {
    udpSetError(errPtr, Errors::badConfigError("Cannot bind a socket more than once."));
    return false;
  }
  if ((flags_ & (connectPending | peerFixed)) != 0) {
    udpSetError(errPtr, Errors::badConfigError(
                            "Cannot bind after connecting. If needed, bind first, then connect."));
    return false;
  }
  return true;
}

bool GCDAsyncUdpSocket::preConnect(Error* errPtr) {
  if (!preOp(errPtr)) return false;
  // connectPending is set as soon as a connect packet is queued, so a second connect is refused
  // even while the first is still resolving.
  if ((flags_ & (connectPending | peerFixed)) != 0) {
    udpSetError(errPtr, Errors::badConfigError("Cannot connect a socket more than once."));
    return false;
  }
  if ((config_ & noIPv4) != 0 && (config_ & noIPv6) != 0) {
    udpSetError(errPtr, Errors::badConfigError(kBothDisabledText));
    return false;
  }
  return true;
}

// ---- descriptors

int GCDAsyncUdpSocket::createSocketForFamily(int domain, Error* errPtr) {
  // Returns the new descriptor, or -1 with the error stored; on -1 no descriptor is left open.
  const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    udpSetError(errPtr, Errors::errnoErrorWithReason(errno, "Error in socket() function"));
    return -1;
  }
  // errno is read before close(), which could overwrite it, and the half-set-up descriptor is
  // closed so a failed option does not leak it.
  auto fail = [&](const char* reason) {
    const int err = errno;
    ::close(fd);
    udpSetError(errPtr, Errors::errnoErrorWithReason(err, reason));
    return -1;
  };
  // Non-blocking, so send and receive calls made from source events report EAGAIN instead of
  // blocking the socket queue.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    return fail("Error enabling non-blocking IO on socket (fcntl)");
  }
  int reuseOn = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuseOn, sizeof reuseOn) == -1) {
    return fail("Error enabling address reuse (setsockopt)");
  }
  // Linux raises no SIGPIPE for datagram sockets, so there is nothing to disable here.
  int bufferSize = maxSendSize_;
  // Both kernel buffers are sized from maxSendSize_.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize) == -1) {
    return fail("Error setting send buffer size (setsockopt)");
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize) == -1) {
    return fail("Error setting receive buffer size (setsockopt)");
  }
  if (domain == AF_INET6) {
    // The IPv6 descriptor carries IPv6 only: IPv4 traffic belongs to the IPv4 descriptor,
    // also when both are bound to the same port.
    int v6Only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
  }
  return fd;
}

// Makes a descriptor for each family the configuration does not disable.
bool GCDAsyncUdpSocket::createSockets(Error* errPtr) {
  return createSocket4((config_ & noIPv4) == 0, (config_ & noIPv6) == 0, errPtr);
}

// All or nothing: if the IPv6 descriptor fails after the IPv4 one was made, the IPv4 one is
// closed, and the members and socketsMade are touched only once every wanted descriptor exists. An
// unused family keeps -1.
bool GCDAsyncUdpSocket::createSocket4(bool useIPv4, bool useIPv6, Error* errPtr) {
  if (!useIPv4 && !useIPv6) {
    udpSetError(errPtr, Errors::badConfigError(kBothDisabledText));
    return false;
  }
  int fd4 = -1;
  int fd6 = -1;
  if (useIPv4) {
    fd4 = createSocketForFamily(AF_INET, errPtr);
    if (fd4 == -1) return false;
  }
  if (useIPv6) {
    fd6 = createSocketForFamily(AF_INET6, errPtr);
    if (fd6 == -1) {
      if (fd4 != -1) ::close(fd4);
      return false;
    }
  }
  socket4FD_ = fd4;
  socket6FD_ = fd6;
  // Sources exist only for the descriptors that were made.
  if (socket4FD_ != -1) setupSendAndReceiveSources(true);
  if (socket6FD_ != -1) setupSendAndReceiveSources(false);
  // Every request below checks this bit before creating descriptors, so they are made once and
  // later requests reuse them.
  flags_ |= socketsMade;
  return true;
}

// Creates a write and a read source for one family's descriptor on the socket queue. The handlers
// hold only a weak pointer, so the sources do not keep the socket alive, and they pass their own
// source pointer so the event methods can ignore events from a source that is no longer the
// current one.
void GCDAsyncUdpSocket::setupSendAndReceiveSources(bool ipv4) {
  const int fd = ipv4 ? socket4FD_ : socket6FD_;
  platform::dispatch::SourcePtr& sendSource = ipv4 ? send4Source_ : send6Source_;
  platform::dispatch::SourcePtr& receiveSource = ipv4 ? receive4Source_ : receive6Source_;
  sendSource = Source::createWrite(fd, socketQueue_);
  receiveSource = Source::createRead(fd, socketQueue_);
  std::weak_ptr<GCDAsyncUdpSocket> weakSelf = weak_from_this();
  const Source* sendRaw = sendSource.get();
  const Source* receiveRaw = receiveSource.get();
  sendSource->setEventHandler([weakSelf, ipv4, sendRaw] {
    if (auto self = weakSelf.lock()) self->sendSourceEvent(ipv4, sendRaw);
  });
  receiveSource->setEventHandler([weakSelf, ipv4, receiveRaw] {
    if (auto self = weakSelf.lock()) self->receiveSourceEvent(ipv4, receiveRaw);
  });
  detail::closeWhenBothCancelled(*sendSource, *receiveSource, fd);
  (ipv4 ? socket4FDBytesAvailable_ : socket6FDBytesAvailable_) = 0;
  // The paused bits mark the new sources as not yet running, so the suspend and resume helpers
  // below keep the counts balanced; the descriptor counts as writable until a send finds
  // otherwise.
  flags_ |= ipv4 ? (send4Paused | receive4Paused | ipv4Writable)
                 : (send6Paused | receive6Paused | ipv6Writable);
}

// ---- source suspension (tracked by the paused bits, so counts stay balanced)

void GCDAsyncUdpSocket::suspendSendSource(bool ipv4) {
  // Each of these four picks the source and the paused bit of the given family.
  detail::suspendOnce(ipv4 ? send4Source_ : send6Source_, flags_, ipv4 ? send4Paused : send6Paused);
}

void GCDAsyncUdpSocket::resumeSendSource(bool ipv4) {
  detail::resumeOnce(ipv4 ? send4Source_ : send6Source_, flags_, ipv4 ? send4Paused : send6Paused);
}

void GCDAsyncUdpSocket::suspendReceiveSource(bool ipv4) {
  detail::suspendOnce(ipv4 ? receive4Source_ : receive6Source_, flags_,
                      ipv4 ? receive4Paused : receive6Paused);
}

void GCDAsyncUdpSocket::resumeReceiveSource(bool ipv4) {
  detail::resumeOnce(ipv4 ? receive4Source_ : receive6Source_, flags_,
                     ipv4 ? receive4Paused : receive6Paused);
}

void GCDAsyncUdpSocket::sendSourceEvent(bool ipv4, const Source* source) {
  if (source != (ipv4 ? send4Source_.get() : send6Source_.get())) return;  // a closed one
  // A write event means the descriptor can take a datagram again.
  flags_ |= ipv4 ? ipv4Writable : ipv6Writable;
  // Sending goes on only for an ordinary send packet that is neither resolving nor being filtered;
  // a connect packet, no packet or a waiting one suspends the source, since a writable datagram
  // descriptor would fire again and again.
  auto packet = std::dynamic_pointer_cast<GCDAsyncUdpSendPacket>(currentSend_);
  if (packet && !packet->resolveInProgress && !packet->filterInProgress) {
    doSend();
  } else {
    suspendSendSource(ipv4);
  }
}

void GCDAsyncUdpSocket::receiveSourceEvent(bool ipv4, const Source* source) {
  if (source != (ipv4 ? receive4Source_.get() : receive6Source_.get())) return;
  // On Linux the count is the size of the next datagram, which is 0 for an empty one (or
  // for a pending socket error). A datagram socket has no end of stream, so a readable
  // descriptor always means one datagram (or error) is waiting: the receive step reads it.
  uint64_t available = source->data();
  // Example: an empty datagram gives data() 0, stored as 1, so doReceive still sees something to
  // read and takes it off the descriptor.
  if (available == 0) available = 1;
  if (ipv4) {
    socket4FDBytesAvailable_ = available;
  } else {
    socket6FDBytesAvailable_ = available;
  }
  doReceive();
}

// ---- interface descriptions

void GCDAsyncUdpSocket::convertIntefaceDescription(
    const std::optional<std::string>& interfaceDescription, uint16_t port,
    Address* interfaceAddr4Ptr, Address* interfaceAddr6Ptr, unsigned int* interfaceIndex6Ptr) {
  // A missing description is passed on as an empty string. Each out pointer may be null, and that
  // result is then skipped.
  detail::InterfaceAddresses addresses =
      detail::interfaceAddresses(interfaceDescription.value_or(std::string()), port);
  if (interfaceAddr4Ptr != nullptr) *interfaceAddr4Ptr = std::move(addresses.address4);
  if (interfaceAddr6Ptr != nullptr) *interfaceAddr6Ptr = std::move(addresses.address6);
  if (interfaceIndex6Ptr != nullptr) *interfaceIndex6Ptr = addresses.index6;
}

// ---- binding

bool GCDAsyncUdpSocket::bindToPort(uint16_t port, Error* errPtr) {
  return bindToPort(port, std::nullopt, errPtr);
}

bool GCDAsyncUdpSocket::bindToPort(uint16_t port, const std::optional<std::string>& interface,
                                   Error* errPtr) {
  // Steps: check state and configuration, turn the interface into one address per family, use each
  // family that is enabled and has an address, create descriptors if none exist yet, then bind
  // each used family. Example: IPv6 disabled and an interface that yields both addresses gives
  // useIPv4 true and useIPv6 false, so only IPv4 is bound and ipv6Inactive is set.
  return runRequest(errPtr, [&](Error* err) {
    if (!preBind(err)) return false;
    const bool isIPv4Disabled = (config_ & noIPv4) != 0;
    const bool isIPv6Disabled = (config_ & noIPv6) != 0;
    if (isIPv4Disabled && isIPv6Disabled) {
      *err = Errors::badConfigError(kBothDisabledText);
      return false;
    }
    detail::InterfaceAddresses addresses;
    convertIntefaceDescription(interface, port, &addresses.address4, &addresses.address6);
    // interfaceProblem returns a message for an unusable interface, or null when the addresses can
    // be used.
    if (const char* problem = detail::interfaceProblem(addresses, isIPv4Disabled, isIPv6Disabled)) {
      *err = Errors::badParamError(problem);
      return false;
    }
    const Address& interface4 = addresses.address4;
    const Address& interface6 = addresses.address6;
    const bool useIPv4 = !isIPv4Disabled && !interface4.empty();
    const bool useIPv6 = !isIPv6Disabled && !interface6.empty();
    // Descriptors made earlier by another request, such as enableReusePort, are reused; a family
    // left unused there stays open but is marked inactive below.
    if ((flags_ & socketsMade) == 0 && !createSocket4(useIPv4, useIPv6, err)) return false;

    if (useIPv4) {
      // The length passed to bind follows the family: sockaddr_in for IPv4, sockaddr_in6 for IPv6.
      if (::bind(socket4FD_, reinterpret_cast<const sockaddr*>(interface4.data()),
                 sizeof(sockaddr_in)) != 0) {
        *err = Errors::errnoErrorWithReason(errno, "Error in bind() function");
        // Any bind failure calls closeSockets, also when the IPv4 bind before it succeeded.
        closeSockets();
        return false;
      }
    }
    if (useIPv6) {
      if (::bind(socket6FD_, reinterpret_cast<const sockaddr*>(interface6.data()),
                 sizeof(sockaddr_in6)) != 0) {
        *err = Errors::errnoErrorWithReason(errno, "Error in bind() function");
        closeSockets();
        return false;
      }
    }
    flags_ |= bound;
    // Inactive bits mark the families that were not bound.
    if (!useIPv4) flags_ |= ipv4Inactive;
    if (!useIPv6) flags_ |= ipv6Inactive;
    return true;
  });
}

// Binds exactly one family, chosen by the address; it is taken as IPv6 only when it is not IPv4,
// and the other family is marked inactive.
bool GCDAsyncUdpSocket::bindToAddress(const Address& localAddr, Error* errPtr) {
  return runRequest(errPtr, [&](Error* err) {
    if (!preBind(err)) return false;
    const bool useIPv4 = isIPv4Address(localAddr);
    const bool useIPv6 = !useIPv4 && isIPv6Address(localAddr);
    if (!useIPv4 && !useIPv6) {
      *err = Errors::badParamError("A valid IPv4 or IPv6 address was not given");
      return false;
    }
    if (useIPv4 && (config_ & noIPv4) != 0) {
      *err = Errors::badParamError("IPv4 has been disabled and an IPv4 address was passed.");
      return false;
    }
    if (useIPv6 && (config_ & noIPv6) != 0) {
      *err = Errors::badParamError("IPv6 has been disabled and an IPv6 address was passed.");
      return false;
    }
    // Without existing descriptors, only the address's family gets one.
    if ((flags_ & socketsMade) == 0 && !createSocket4(useIPv4, useIPv6, err)) return false;

    const int fd = useIPv4 ? socket4FD_ : socket6FD_;
    const socklen_t len = useIPv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(localAddr.data()), len) != 0) {
      *err = Errors::errnoErrorWithReason(errno, "Error in bind() function");
      closeSockets();
      return false;
    }
    flags_ |= bound;
    flags_ |= useIPv4 ? ipv6Inactive : ipv4Inactive;
    return true;
  });
}

// ---- port reuse and broadcast

bool GCDAsyncUdpSocket::enableReusePort(bool flag, Error* errPtr) {
  // Sets SO_REUSEPORT on each open descriptor, creating them first if needed. It stops at the
  // first failure, so an earlier descriptor may keep the new value, and it returns false with no
  // error set when neither descriptor is open.
  return runRequest(errPtr, [&](Error* err) {
    if (!preOp(err)) return false;
    if ((flags_ & socketsMade) == 0 && !createSockets(err)) return false;
    int value = flag ? 1 : 0;
    bool took = false;
    for (const int fd : {socket4FD_, socket6FD_}) {
      if (fd == -1) continue;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) != 0) {
        *err = Errors::errnoErrorWithReason(errno, "Error in setsockopt() function");
        return false;
      }
      took = true;
    }
    return took;
  });
}

bool GCDAsyncUdpSocket::enableBroadcast(bool flag, Error* errPtr) {
  return runRequest(errPtr, [&](Error* err) {
    if (!preOp(err)) return false;
    if ((flags_ & socketsMade) == 0 && !createSockets(err)) return false;
    int value = flag ? 1 : 0;
    // Only the IPv4 descriptor takes broadcast; when it is -1, setsockopt fails with EBADF and
    // that error is returned.
    if (setsockopt(socket4FD_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) {
      *err = Errors::errnoErrorWithReason(errno, "Error in setsockopt() function");
      return false;
    }
    return true;
  });
}

// ---- connecting

bool GCDAsyncUdpSocket::connectToHost(const std::optional<std::string>& host, uint16_t port,
                                      Error* errPtr) {
  // Returns true once the connect packet is queued: the result of resolving and connecting reaches
  // the delegate later through maybeConnect.
  return runRequest(errPtr, [&](Error* err) {
    if (!preConnect(err)) return false;
    if (!host) {
      *err = Errors::badParamError(
          "The host param is nil. Should be domain name or IP address string.");
      return false;
    }
    if ((flags_ & socketsMade) == 0 && !createSockets(err)) return false;

    auto packet = std::make_shared<GCDAsyncUdpSpecialPacket>();
    packet->resolveInProgress = true;
    std::weak_ptr<GCDAsyncUdpSocket> weakSelf = weak_from_this();
    // The callback holds the socket weakly and stores the results on the shared packet; it
    // continues with maybeConnect at once only when this packet is the current send.
    asyncResolveHost(
        host, port, [weakSelf, packet](std::vector<Address> addresses, std::optional<Error> error) {
          auto self = weakSelf.lock();
          if (!self) return;
          packet->resolveInProgress = false;
          packet->addresses = std::move(addresses);
          packet->error = std::move(error);
          if (packet == self->currentSend_) self->maybeConnect();
        });
    // Set before queueing, so bind, connect and multicast requests are refused while this connect
    // waits.
    flags_ |= connectPending;
    sendQueue_.push_back(packet);
    maybeDequeueSend();
    return true;
  });
}

// Same as connectToHost but with a given address, so no resolution step: the packet carries that
// single address.
bool GCDAsyncUdpSocket::connectToAddress(const Address& remoteAddr, Error* errPtr) {
  return runRequest(errPtr, [&](Error* err) {
    if (!preConnect(err)) return false;
    if (remoteAddr.empty()) {
      *err = Errors::badParamError("The address param is nil. Should be a valid address.");
      return false;
    }
    if (!isIPv4Address(remoteAddr) && !isIPv6Address(remoteAddr)) {
      *err = Errors::badParamError("A valid IPv4 or IPv6 address was not given");
      return false;
    }
    if ((flags_ & socketsMade) == 0 && !createSockets(err)) return false;

    auto packet = std::make_shared<GCDAsyncUdpSpecialPacket>();
    packet->addresses.push_back(remoteAddr);
    flags_ |= connectPending;
    sendQueue_.push_back(packet);
    maybeDequeueSend();
    return true;
  });
}

// Runs only while the current send is a connect packet whose resolution is over. It picks an
// address with getAddress, connects the descriptor of that family and closes the other, and on
// every path clears connectPending, ends the packet and lets the next send start.
void GCDAsyncUdpSocket::maybeConnect() {
  auto connectPacket = std::dynamic_pointer_cast<GCDAsyncUdpSpecialPacket>(currentSend_);
  if (!connectPacket || connectPacket->resolveInProgress) return;

  if (connectPacket->error) {
    notifyDidNotConnect(*connectPacket->error);
  } else {
    Address address;
    int addressFamily = 0;
    Error error;
    if (!getAddress(&address, &addressFamily, &error, connectPacket->addresses)) {
      notifyDidNotConnect(error);
    } else {
      const int fd = addressFamily == AF_INET6 ? socket6FD_ : socket4FD_;
      const socklen_t len = addressFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      // A connected datagram socket only fixes its peer; on success the other family's descriptor
      // is no longer needed.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(address.data()), len) == 0) {
        if (addressFamily == AF_INET6) {
          closeSocket4();
          flags_ |= ipv4Inactive;
        } else {
          closeSocket6();
          flags_ |= ipv6Inactive;
        }
        // bound is set too, since connecting an unbound datagram socket gives it a local address,
        // so a later bind is refused.
        flags_ |= bound | peerFixed;
        // The peer's address, host, port and family are cached here for later queries.
        cachedConnectedAddress_ = address;
        std::string host;
        uint16_t port = 0;
        getHost(&host, &port, address);
        cachedConnectedHost_ = host;
        cachedConnectedPort_ = port;
        cachedConnectedFamily_ = addressFamily;
        notifyDidConnectToAddress(address);
      } else {
        notifyDidNotConnect(Errors::errnoErrorWithReason(errno, "Error in connect() function"));
      }
    }
  }
  // The pending bit and the current packet are cleared before maybeDequeueSend, which can then
  // start the next queued send.
  flags_ &= ~connectPending;
  endCurrentSend();
  maybeDequeueSend();
}

// ---- multicast

bool GCDAsyncUdpSocket::joinMulticastGroup(const std::string& group, Error* errPtr) {
  // These four overloads differ only in join or leave and in whether an interface is given.
  return performMulticastRequest(true, group, std::nullopt, errPtr);
}

bool GCDAsyncUdpSocket::joinMulticastGroup(const std::string& group,
                                           const std::optional<std::string>& interface,
                                           Error* errPtr) {
  return performMulticastRequest(true, group, interface, errPtr);
}

bool GCDAsyncUdpSocket::leaveMulticastGroup(const std::string& group, Error* errPtr) {
  return performMulticastRequest(false, group, std::nullopt, errPtr);
}

bool GCDAsyncUdpSocket::leaveMulticastGroup(const std::string& group,
                                            const std::optional<std::string>& interface,
                                            Error* errPtr) {
  return performMulticastRequest(false, group, interface, errPtr);
}

bool GCDAsyncUdpSocket::performMulticastRequest(bool join, const std::string& group,
                                                const std::optional<std::string>& interface,
                                                Error* errPtr) {
  // Needs a bound, unconnected socket. The group must be a numeric address, the interface is
  // turned into per-family addresses with port 0, and the first family whose group, interface
  // address and descriptor all match is used.
  return runRequest(errPtr, [&](Error* err) {
    if (!preOp(err)) return false;
    if ((flags_ & bound) == 0) {
      *err = Errors::badConfigError("Must bind a socket before joining a multicast group.");
      return false;
    }
    if ((flags_ & (connectPending | peerFixed)) != 0) {
      *err = Errors::badConfigError("Cannot join a multicast group if connected.");
      return false;
    }
    // The group must be a numeric address.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* groupInfo = nullptr;
    // A success with an empty list is treated as failure too, and the list is freed on both paths;
    // only its first entry is used.
    if (getaddrinfo(group.c_str(), nullptr, &hints, &groupInfo) != 0 || groupInfo == nullptr) {
      if (groupInfo != nullptr) freeaddrinfo(groupInfo);
      *err = Errors::badParamError("Unknown group. Specify valid group IP address.");
      return false;
    }
    // The first entry's address bytes are copied before freeaddrinfo releases the list.
    Address groupAddr(reinterpret_cast<const uint8_t*>(groupInfo->ai_addr),
                      reinterpret_cast<const uint8_t*>(groupInfo->ai_addr) + groupInfo->ai_addrlen);
    freeaddrinfo(groupInfo);

    detail::InterfaceAddresses addresses;
    convertIntefaceDescription(interface, 0, &addresses.address4, &addresses.address6,
                               &addresses.index6);
    if (const char* problem = detail::interfaceProblem(addresses, false, false)) {
      *err = Errors::badParamError(problem);
      return false;
    }
    const Address& interface4 = addresses.address4;
    const Address& interface6 = addresses.address6;
    const unsigned int interfaceIndex6 = addresses.index6;

    // IPv4 is tried first. On success the IPv6 descriptor is closed and marked inactive, for a
    // leave as well as a join, so the socket stays IPv4 only.
    if (isIPv4Address(groupAddr) && !interface4.empty() && socket4FD_ != -1) {
      sockaddr_in groupSin{};
      sockaddr_in ifaceSin{};
      std::memcpy(&groupSin, groupAddr.data(), sizeof groupSin);
      std::memcpy(&ifaceSin, interface4.data(), sizeof ifaceSin);
      ip_mreq imreq{};
      imreq.imr_multiaddr = groupSin.sin_addr;
      // An IPv4 membership names its interface by address, while the IPv6 one below names it by
      // index.
      imreq.imr_interface = ifaceSin.sin_addr;
      if (setsockopt(socket4FD_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &imreq,
                     sizeof imreq) != 0) {
        *err = Errors::errnoErrorWithReason(errno, "Error in setsockopt() function");
        return false;
      }
      closeSocket6();
      flags_ |= ipv6Inactive;
      return true;
    }
    if (isIPv6Address(groupAddr) && !interface6.empty() && socket6FD_ != -1) {
      sockaddr_in6 groupSin6{};
      std::memcpy(&groupSin6, groupAddr.data(), sizeof groupSin6);
      ipv6_mreq imreq{};
      imreq.ipv6mr_multiaddr = groupSin6.sin6_addr;
      imreq.ipv6mr_interface = interfaceIndex6;
      if (setsockopt(socket6FD_, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &imreq,
                     sizeof imreq) != 0) {
        *err = Errors::errnoErrorWithReason(errno, "Error in setsockopt() function");
        return false;
      }
      // As above: success with an IPv6 group leaves the socket IPv6 only.
      closeSocket4();
      flags_ |= ipv4Inactive;
      return true;
    }
    *err = Errors::badParamError("Socket, group, and interface do not have matching IP versions");
    // Reached when no family matched, e.g. an IPv6 group with only an IPv4 interface address or a
    // closed IPv6 descriptor.
    return false;
  });
}

}  // namespace corvane
