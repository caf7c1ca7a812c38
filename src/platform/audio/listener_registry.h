// The property listeners of an audio backend: each added listener gets the next token (from 1;
// 0 is never a token), and a change of a property finds its listeners in the order they were
// added. How the calls are delivered (which thread, how a removal waits for a running call)
// stays with the backend.
//
// Thread-safety: none of its own; the backend guards it with its lock. A listener is shared,
// so a call may run after the lock is released while its entry is removed.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/audio/audio_hardware.h"

namespace corvane::platform::audio {

class ListenerRegistry {
 public:
  using Token = AudioHardware::ListenerToken;
  using Callback = std::shared_ptr<const AudioHardware::PropertyListener>;

  Token add(AudioObjectID object, const PropertyAddress& address,
            AudioHardware::PropertyListener listener);
  // Unknown tokens are ignored.
  void remove(Token token);
  bool contains(Token token) const;
  // Every listener of the property at `address` of `object`, in the order they were added.
  std::vector<std::pair<Token, Callback>> listenersOf(AudioObjectID object,
                                                      const PropertyAddress& address) const;

 private:
  struct Entry {
    Token token = 0;
    AudioObjectID object = 0;
    PropertyAddress address;
    Callback callback;
  };
  std::vector<Entry> entries_;
  Token nextToken_ = 1;
};

}  // namespace corvane::platform::audio
