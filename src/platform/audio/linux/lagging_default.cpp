/*
 * Picks the default to show while this client's view lags behind a default it requested.
 */
#include "platform/audio/linux/lagging_default.h"

#include <algorithm>

namespace corvane::platform::audio::detail {

std::string resolveLaggingDefault(std::optional<LaggingDefault>* lag, const std::string& current,
                                  const std::vector<std::string>& names) {
  if (!lag->has_value()) return current;
  const bool listed = std::find(names.begin(), names.end(), (*lag)->requested) != names.end();
  // With requested "b" and shown "a", a current of "a" while "b" is listed gives "b". A current of
  // "b" clears the lag and gives "b".
  if (current != (*lag)->shown || !listed) {
    lag->reset();
    return current;
  }
  return (*lag)->requested;
}

}  // namespace corvane::platform::audio::detail
