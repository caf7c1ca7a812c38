/*
 * Runs the PIN screen's look-up, from a complete PIN to the first receiver that answers a UDP
 * query. `connect` numbers each look-up and arms a time-out, then either asks the PIN server
 * through the PIN channel or decodes the PIN against the local IPv4 address on a global queue.
 * Every address to probe goes through `ask`, which records it for the look-up before `probe` sends
 * the query. Replies, failures and the time-out are checked against `currentLookup_` on the main
 * queue, so results of an ended look-up are dropped. The first accepted answer stores the
 * receiver, ends the look-up and is passed to the delegate.
 */
#include "app/pincode_view_controller.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ipv4_text.h"
#include "sockets/socket_address.h"

namespace corvane {

using platform::ui::AlertStyle;

namespace detail {

namespace {

// `begin` past the end gives an empty slice, and `substr` clamps the count, so a short PIN yields
// short or empty slices: for "1234", [3,5) is "4" and [5,8) is "".
std::string slice(const std::string& text, std::size_t begin, std::size_t end) {
  if (begin >= text.size()) return "";
  return text.substr(begin, end - begin);
}

std::optional<std::int64_t> parseSlice(const std::string& text) {
  if (!parsesAsDecimalInteger(text)) return std::nullopt;
  // A leading '+' is removed before `stoll`, so "+7" and "7" give the same value.
  return std::stoll(text[0] == '+' ? text.substr(1) : text);
}

}  // namespace

ServerlessTarget decodeServerlessPin(const std::string& localIp, const std::string& pin) {
  ServerlessTarget out;
  const auto parts = platform::dottedParts(localIp);
  if (parts.size() != 4) {
    out.result = ServerlessTarget::Result::InvalidLocalAddress;
    return out;
  }
  out.sf = slice(pin, 0, 2);
  out.sa = slice(pin, 3, 5);
  out.sb = slice(pin, 5, 8);
  const auto sf = parseSlice(out.sf);
  const auto sa = parseSlice(out.sa);
  const auto sb = parseSlice(out.sb);
  if (!sf || !sa || !sb) {
    out.result = ServerlessTarget::Result::SliceNotNumber;
    return out;
  }
  // XOR can exceed 255 even for three digits: "12345678" gives 678^12 = 682, which reports
  // OctetTooLarge.
  const auto a = static_cast<std::uint64_t>(*sa ^ *sf);
  const auto b = static_cast<std::uint64_t>(*sb ^ *sf);
  if (a > 255 || b > 255) {
    out.result = ServerlessTarget::Result::OctetTooLarge;
    return out;
  }
  // The first two octets are copied as text from `localIp`, so any leading zeros there are kept.
  out.target = std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::to_string(a) + "." +
               std::to_string(b);
  return out;
}

// The resolve error `code` is not inspected, and an address that `hostAndPort` cannot render is
// left out.
std::vector<std::string> numericAddressesOf(const std::string& host) {
  int code = 0;
  std::vector<std::string> hosts;
  for (const auto& address : resolve(host, 0, SOCK_DGRAM, IPPROTO_UDP, &code)) {
    std::string text;
    if (hostAndPort(address, &text, nullptr, nullptr)) hosts.push_back(std::move(text));
  }
  return hosts;
}

}  // namespace detail

PincodeViewController::PincodeViewController(MirrorChannel::Environment mirrorEnvironment,
                                             detail::LocalAddressSource localAddress)
    : mirrorEnvironment_(std::move(mirrorEnvironment)), localAddress_(std::move(localAddress)) {}

PincodeViewController::~PincodeViewController() = default;

std::shared_ptr<PincodeViewController> PincodeViewController::create(
    MirrorChannel::Environment mirrorEnvironment, detail::LocalAddressSource localAddress) {
  // The channel is set up only after the shared_ptr owns the object, because `self()` relies on
  // `shared_from_this`, which cannot work inside the constructor.
  std::shared_ptr<PincodeViewController> screen(
      new PincodeViewController(std::move(mirrorEnvironment), std::move(localAddress)));
  screen->setUpPincodeChannel();
  return screen;
}

void PincodeViewController::setUpPincodeChannel() {
  pincodeChannel_ = PincodeChannel::create();
  pincodeChannel_->setPincodeDelegate(self());
}

std::shared_ptr<PincodeViewController> PincodeViewController::self() {
  return std::static_pointer_cast<PincodeViewController>(shared_from_this());
}

std::shared_ptr<QueryServerChannel> PincodeViewController::queryDeviceChannel() const {
  std::lock_guard lock(mutex_);
  return queryDeviceChannel_;
}

std::optional<ReceiverData> PincodeViewController::receiver() const {
  std::lock_guard lock(mutex_);
  return receiver_;
}

bool PincodeViewController::handleKeyDown(const platform::ui::Event& event) {
  // Returning true consumes the key only when this screen's window is the key window. Otherwise
  // false lets other responders handle it.
  if (lookingUp_.load() || receiver()) {
    // Typed while a look-up runs (or once a receiver was found and the screen is on its way
    // out): dropped, but only when the key was meant for this screen.
    auto view = this->view();
    auto window = view ? view->window() : nullptr;
    auto app = platform::ui::Application::sharedApplication();
    return window && app && app->keyWindow() == window;
  }
  return PincodeEntryViewController::handleKeyDown(event);
}

void PincodeViewController::stopProgress(bool showEntry) {
  if (auto progress = progressIndicator()) {
    progress->stopAnimation();
    progress->setHidden(true);
  }
  if (showEntry) {
    if (auto content = contentStackView()) content->setHidden(false);
  }
}

bool PincodeViewController::isCurrent(std::uint64_t lookup) {
  // Zero never matches, because look-up numbers start at 1 and 0 means none.
  if (lookup == 0 || currentLookup_.load() != lookup) return false;
  auto view = this->view();
  return view && view->window();
}

void PincodeViewController::endLookup(bool cancelTimeout) {
  if (cancelTimeout && connectRecieverTimeoutWorkItem_) connectRecieverTimeoutWorkItem_->cancel();
  // Both numbers are cleared, so late server callbacks read 0 from `exchangeLookup_` and are
  // dropped by `isCurrent`.
  currentLookup_.store(0);
  exchangeLookup_.store(0);
  lookingUp_.store(false);
}

void PincodeViewController::connect() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || receiver_ || lookingUp_.load()) {
      detail::logLine("a look-up is running or has found its receiver; connect ignored");
      return;
    }
  }
  // A time-out still due belongs to an earlier look-up that a local-address failure ended.
  if (connectRecieverTimeoutWorkItem_) connectRecieverTimeoutWorkItem_->cancel();
  // The pre-increment makes the first look-up 1, which keeps 0 free as "none".
  const std::uint64_t lookup = ++lastLookup_;
  currentLookup_.store(lookup);
  lookingUp_.store(true);
  if (auto content = contentStackView()) content->setHidden(true);
  if (auto progress = progressIndicator()) {
    progress->setHidden(false);
    progress->startAnimation();
  }
  std::weak_ptr<PincodeViewController> weak = self();
  // The item holds the screen weakly, so a pending time-out does not keep it alive. `lookup` lets
  // a stale time-out recognise itself.
  auto item = std::make_shared<detail::CancellableWorkItem>([weak, lookup] {
    detail::logLine("connectRecieverTimeoutWorkItem");
    detail::logLine("going to dismiss progress and show alert.");
    if (auto screen = weak.lock()) screen->onTimeout(lookup);
  });
  connectRecieverTimeoutWorkItem_ = item;
  detail::logLine("going to parse content.");
  detail::CancellableWorkItem::schedule(item, platform::dispatch::Queue::main(), kLookupTimeout);
  if (maxPinCodeLength_ == PIN_CODE_TYPE_SERVER) {
    // This is set before the request, so server callbacks that arrive at once already see their
    // look-up number.
    exchangeLookup_.store(lookup);
    pincodeChannel_->findReceiverByPincode(inputPinCode_);
  } else {
    auto screen = self();
    // Runs off the main thread because resolving in `ask` can block. The PIN is copied, so later
    // typing does not change this look-up.
    platform::dispatch::Queue::global()->async(
        [screen, pin = inputPinCode_, lookup] { screen->findReceiverServerless(pin, lookup); });
  }
}

void PincodeViewController::onTimeout(std::uint64_t lookup) {
  if (!isCurrent(lookup)) return;
  // The server never answered: end the exchange, so that the next look-up connects anew.
  const bool exchange = exchangeLookup_.load() == lookup;
  endLookup(false);
  if (exchange) pincodeChannel_->disconnect();
  stopProgress(true);
  detail::runAlert(detail::localized("title.connect.timeout"),
                   detail::localized("msg.connect.server.timeout"), AlertStyle::Warning,
                   {detail::localized("button.close")});
}

void PincodeViewController::showFailure(std::uint64_t lookup, const std::string& titleKey,
                                        const std::string& messageKey, bool endsLookup) {
  auto screen = self();
  // The keys are captured by value because the caller's strings may be gone when the block runs.
  platform::dispatch::Queue::main()->async([screen, lookup, titleKey, messageKey, endsLookup] {
    if (!screen->isCurrent(lookup)) {
      detail::logLine("the look-up has ended; its result is dropped");
      return;
    }
    if (endsLookup) {
      screen->endLookup(true);
    } else {
      // The entry area comes back, and with it every key; the time-out stays due.
      screen->lookingUp_.store(false);
    }
    screen->stopProgress(true);
    detail::runAlert(detail::localized(titleKey), detail::localized(messageKey),
                     AlertStyle::Warning, {detail::localized("button.close")});
  });
}

void PincodeViewController::findReceiverServerless(const std::string& pin, std::uint64_t lookup) {
  const auto local = localAddress_ ? localAddress_() : std::nullopt;
  if (!local) {
    detail::logLine("get local ip error");
    showFailure(lookup, "title.local.ip.failed", "msg.local.ip.failed", false);
    return;
  }
  detail::logLine("local ip=" + *local);
  const auto decoded = detail::decodeServerlessPin(*local, pin);
  using Result = detail::ServerlessTarget::Result;
  if (decoded.result == Result::InvalidLocalAddress) {
    detail::logLine("get a invalid ip");
    showFailure(lookup, "title.local.ip.failed", "msg.local.ip.failed", false);
    return;
  }
  detail::logLine("sf=" + decoded.sf + ", sa=" + decoded.sa + ", sb=" + decoded.sb);
  if (decoded.result == Result::SliceNotNumber) {
    showFailure(lookup, "title.local.ip.failed", "msg.local.ip.failed", false);
    return;
  }
  if (decoded.result == Result::OctetTooLarge) {
    detail::logLine("invalid pincode");
    showFailure(lookup, "title.invalid.input", "msg.invalid.input.pincode", true);
    return;
  }
  detail::logLine("targetIp =" + decoded.target);
  // A local-address failure leaves `lookingUp_` clear, so a new `connect` can supersede this
  // look-up while it decodes. Probing then would mix two look-ups.
  if (currentLookup_.load() != lookup) return;  // ended meanwhile
  ask(decoded.target, lookup);
}

void PincodeViewController::ask(const std::string& ip, std::uint64_t lookup) {
  // Resolved before taking the lock, because resolving can block.
  const auto addresses = detail::numericAddressesOf(ip);
  {
    std::lock_guard lock(mutex_);
    if (lookup < askingLookup_) return;  // a later look-up has taken over
    if (lookup != askingLookup_) {
      askingLookup_ = lookup;
      askedAddresses_.clear();
    }
    askedAddresses_.insert(addresses.begin(), addresses.end());
  }
  probe(ip);
}

std::uint64_t PincodeViewController::lookupThatAsked(const std::string& sender) const {
  std::lock_guard lock(mutex_);
  // The sender must match the stored text exactly, so the `numericAddressesOf` form is what makes
  // answers match.
  return askedAddresses_.count(sender) != 0 ? askingLookup_ : 0;
}

void PincodeViewController::probe(const std::string& ip) {
  std::shared_ptr<QueryServerChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Created lazily once under the lock. Later probes reuse it, and `lookFor` runs outside the
    // lock.
    if (!queryDeviceChannel_) {
      queryDeviceChannel_ = QueryServerChannel::create();
      queryDeviceChannel_->setQueryReceiverDelegate(self());
    }
    channel = queryDeviceChannel_;
  }
  channel->lookFor(ip);
}

void PincodeViewController::closeChannels() {
  std::shared_ptr<QueryServerChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Setting `closed_` first makes a second call return early and stops later `connect` and
    // `probe` calls.
    closed_ = true;
    channel = queryDeviceChannel_;
  }
  endLookup(true);
  pincodeChannel_->disconnect();
  if (channel) channel->close();
}

void PincodeViewController::onConnectPinServerSuccess() {
  detail::logLine("on connect to pin server success");
}

void PincodeViewController::onConnectServerFailed() {
  detail::logLine("connect to server failed.");
  // If the look-up has already ended, this reads 0, `isCurrent` rejects it, and no alert appears.
  showFailure(exchangeLookup_.load(), "title.connect.timeout", "msg.connect.server.timeout", true);
}

void PincodeViewController::onReceiverNotFound() {
  detail::logLine("unable to find receiver");
  showFailure(exchangeLookup_.load(), "title.pincode.not.found", "msg.pincode.not.found", true);
}

void PincodeViewController::onPincodeResolved(const ReceiverObject& receiver) {
  detail::logLine("name=" + receiver.name + ", version=" + receiver.version);
  for (const auto& ip : receiver.ipList) detail::logLine("ip=" + ip);
  const std::uint64_t lookup = exchangeLookup_.load();
  if (lookup == 0 || currentLookup_.load() != lookup) {
    detail::logLine("the look-up has ended; its addresses are not probed");
    return;
  }
  // All addresses share one look-up number, so the asked set grows and an answer from any of them
  // counts.
  for (const auto& ip : receiver.ipList) ask(ip, lookup);
}

void PincodeViewController::onFoundReceiver(const ReceiverData& answer) {
  detail::logLine("onFoundReceiver:" + answer.serverIp);
  // Only the first answer counts, and only for the look-up that asked its sender while that
  // look-up runs: a late answer to an ended look-up's probe is not the current one's receiver.
  const std::uint64_t lookup = lookupThatAsked(answer.serverIp);
  // This cheap check runs on the query queue. The decisive check repeats on the main queue under
  // the lock, since two answers can race here.
  if (lookup == 0 || lookup != currentLookup_.load() || receiver()) return;
  bool accepted = false;
  std::string pin;
  std::shared_ptr<QueryServerChannel> channel;
  auto screen = self();
  // `sync` keeps `answer` and the by-reference outputs valid while the block runs.
  platform::dispatch::Queue::main()->sync([screen, lookup, &answer, &accepted, &pin, &channel] {
    if (!screen->isCurrent(lookup)) return;
    {
      std::lock_guard lock(screen->mutex_);
      if (screen->receiver_) return;
      screen->receiver_ = answer;
      channel = screen->queryDeviceChannel_;
    }
    accepted = true;
    // The entry area stays hidden: the screen is about to be replaced.
    screen->stopProgress(false);
    screen->endLookup(true);
    pin = screen->inputPinCode_;
  });
  if (!accepted) return;
  // The screen is detached as the query channel's listener once a receiver is accepted.
  if (channel) channel->setQueryReceiverDelegate(nullptr);
  ReceiverObject found{answer.name, answer.version, {answer.serverIp}, pin};
  // The delegate is called on the query channel's queue after the main-queue hop, not on the main
  // thread.
  if (auto delegate = pincodeViewControllerDelegate()) delegate->onFindReceiverSuccess(found);
}

void PincodeViewController::checkSoundPlugin() {
  // A fresh MirrorChannel is made for each check, over the injected environment.
  auto channel = MirrorChannel::create(mirrorEnvironment_);
  if (channel->hasSoundPluginIntalled()) {
    detail::logLine("sound plugin already installed");
    return;
  }
  if (channel->installSoundPlugin()) {
    detail::logLine("catalina and above system need restart to make audio plugin take effect.");
    detail::runAlert(detail::localized("title.success"),
                     detail::localized("msg.audio.plugin.installed"), AlertStyle::Informational,
                     {detail::localized("button.close")});
  } else {
    detail::runAlert(detail::localized("title.failed"),
                     detail::localized("msg.audio.plugin.failed"), AlertStyle::Warning,
                     {detail::localized("button.close")});
  }
}

}  // namespace corvane
