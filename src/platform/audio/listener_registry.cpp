/*
 * Keeps property listeners in a vector in the order they were added, each with a token from an
 * increasing counter. `listenersOf` returns copies of the shared callbacks, so a backend can call
 * them after releasing its lock, even while an entry is being removed.
 */
#include "platform/audio/listener_registry.h"

#include <algorithm>

namespace corvane::platform::audio {

ListenerRegistry::Token ListenerRegistry::add(AudioObjectID object, const PropertyAddress& address,
                                              AudioHardware::PropertyListener listener) {
  // Tokens start at 1 and only increase, so a removed token is not handed out again.
  const Token token = nextToken_++;
  entries_.push_back(
      {token, object, address,
       std::make_shared<const AudioHardware::PropertyListener>(std::move(listener))});
  return token;
}

void ListenerRegistry::remove(Token token) {
  std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

bool ListenerRegistry::contains(Token token) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [token](const Entry& e) { return e.token == token; });
}

std::vector<std::pair<ListenerRegistry::Token, ListenerRegistry::Callback>>
ListenerRegistry::listenersOf(AudioObjectID object, const PropertyAddress& address) const {
  std::vector<std::pair<Token, Callback>> found;
  for (const Entry& e : entries_) {
    // Copying the shared pointer keeps the callback alive after `remove` erases its entry.
    if (e.object == object && e.address == address) found.emplace_back(e.token, e.callback);
  }
  return found;
}

}  // namespace corvane::platform::audio
