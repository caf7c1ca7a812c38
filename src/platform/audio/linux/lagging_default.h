// A default this client asked for and the server took (a new client of the server shows it),
// while this client's own view of the server still shows the default from before: PipeWire's
// PulseAudio service can keep one client's view of the defaults behind the server's for many
// seconds. Until that view moves, the requested default is shown in its place.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::audio::detail {

struct LaggingDefault {
  std::string requested;  // the server's default, as a new client saw it
  std::string shown;      // what this client's view showed then
};

// The default to show for the view's `current` default, with `names` the devices of that side
// the view lists. The requested default stands in while the view still shows the old one and the
// requested device is listed; once the view moves (to the requested default or to another
// client's) or the device is gone, `lag` is cleared and the view's own default is shown.
std::string resolveLaggingDefault(std::optional<LaggingDefault>* lag, const std::string& current,
                                  const std::vector<std::string>& names);

}  // namespace corvane::platform::audio::detail
