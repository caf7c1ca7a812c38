/*
 * Writes log messages to standard error, optionally coloured, and manages one process-wide shared
 * logger. initialize runs once: it reads TERM to choose a 16- or 256-colour palette and builds the
 * shared logger. Colour profiles live in a list keyed by flag mask and context and in a map keyed
 * by tag. Setters and clearers pass their edits through changeSetting. When colours are enabled,
 * logMessage picks a profile with profileFor and sends the colour codes, an optional prefix, the
 * text, a newline and the reset code in a single writev.
 */
#include "logging/dd_tty_logger.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "logging/dd_tty_palette.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/reference_date.h"

namespace corvane {
namespace {

constexpr char kLoggerName[] = "corvane.logging.ttyLogger";

std::once_flag g_initOnce;
std::shared_ptr<DDTTYLogger>* g_sharedInstance = nullptr;  // never destroyed
std::mutex g_instanceMutex;

bool containsIgnoringCase(const char* haystack, const char* needle) {
  return ::strcasestr(haystack, needle) != nullptr;
}

double clampComponent(double c) {
  // Values not above 0 become 0 and values above 1 become 1, so -0.2 gives 0, 0.4 stays and 1.5
  // gives 1.
  if (!(c > 0)) return 0;  // also NaN
  return c > 1 ? 1 : c;
}

}  // namespace

bool DDTTYLogger::isaColorTTY_ = false;
bool DDTTYLogger::isaXcodeColorTTY_ = false;

void DDTTYLogger::initialize() {
  std::call_once(g_initOnce, [] {
    const std::optional<std::string> term = platform::environmentValue("TERM");
    if (term) {
      // The match ignores case. "xterm-256color" picks the 256-colour palette and "xterm-color"
      // the 16-colour one. A TERM without "color" leaves no palette installed.
      if (containsIgnoringCase(term->c_str(), "color")) {
        isaColorTTY_ = true;
        if (containsIgnoringCase(term->c_str(), "256")) {
          initialize_colors_256();
        } else {
          initialize_colors_16();
        }
      }
    } else {
      // This second variable is read only when TERM is unset.
      if (platform::environmentValue("XcodeColors") == "YES") {
        isaXcodeColorTTY_ = true;
      }
    }
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    g_sharedInstance = new std::shared_ptr<DDTTYLogger>(makeInstance());
  });
}

std::shared_ptr<DDTTYLogger> DDTTYLogger::sharedInstance() {
  initialize();
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  return *g_sharedInstance;
}

std::shared_ptr<DDTTYLogger> DDTTYLogger::create() {
  initialize();
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (*g_sharedInstance) return nullptr;
  return makeInstance();
}

std::shared_ptr<DDTTYLogger> DDTTYLogger::makeInstance() {
  return std::shared_ptr<DDTTYLogger>(new DDTTYLogger());
}

DDTTYLogger::DDTTYLogger() : DDAbstractLogger(kLoggerName) {
  appName_ = platform::ProcessInfo::processName();
  processID_ = std::to_string(platform::ProcessInfo::processIdentifier());
  colorProfilesArray_.reserve(8);
  colorProfilesDict_.reserve(8);
}

std::optional<std::string> DDTTYLogger::loggerName() { return std::string(kLoggerName); }

// Colour tables and matching.

void DDTTYLogger::initialize_colors_16() { detail::installPalette(&detail::makePalette16); }

void DDTTYLogger::initialize_colors_256() { detail::installPalette(&detail::makePalette256); }

void DDTTYLogger::getRed(double* red, double* green, double* blue, const LogColor& color) {
  // Any output pointer may be null, and that component is then skipped.
  if (red != nullptr) *red = clampComponent(color.red);
  if (green != nullptr) *green = clampComponent(color.green);
  if (blue != nullptr) *blue = clampComponent(color.blue);
}

uint64_t DDTTYLogger::codeIndexForColor(const LogColor& color) {
  const detail::TTYPalette* palette = detail::installedPalette();
  if (palette == nullptr) return 0;
  double r, g, b;
  getRed(&r, &g, &b, color);
  uint64_t best = 0;
  double bestDistance = 100.0;
  for (size_t i = 0; i < palette->size(); ++i) {
    const LogColor& p = palette->colors[i];
    double distance = std::sqrt((p.red - r) * (p.red - r) + (p.green - g) * (p.green - g) +
                                (p.blue - b) * (p.blue - b));
    // Only a strictly smaller distance replaces the best, so on a tie the lower index wins. With
    // no palette installed the index is 0.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  return best;
}

// Settings.

bool DDTTYLogger::colorsEnabled() {
  return readSetting([this] { return colorsEnabled_; });
}

void DDTTYLogger::setColorsEnabled(bool newColorsEnabled) {
  changeSettingThroughQueues([this, newColorsEnabled] {
    colorsEnabled_ = newColorsEnabled;
    // Default error and warning colours load only when the flag list is empty, so profiles set
    // earlier are kept.
    if (colorProfilesArray_.empty()) loadDefaultColorProfiles();
  });
}

void DDTTYLogger::loadDefaultColorProfiles() {
  // Both defaults go through the three-argument overload, so they use kAllContexts and no
  // background colour.
  setForegroundColor(LogColor::fromBytes(214, 57, 30), std::nullopt, DDLogFlagError);
  setForegroundColor(LogColor::fromBytes(204, 121, 32), std::nullopt, DDLogFlagWarn);
}

void DDTTYLogger::setForegroundColor(std::optional<LogColor> txtColor,
                                     std::optional<LogColor> bgColor, int32_t mask) {
  setForegroundColor(txtColor, bgColor, mask, DDTTYLoggerColorProfile::kAllContexts);
}

void DDTTYLogger::setForegroundColor(std::optional<LogColor> txtColor,
                                     std::optional<LogColor> bgColor, int32_t mask,
                                     int32_t context) {
  auto profile = DDTTYLoggerColorProfile::create(txtColor, bgColor, mask, context);
  if (!profile) return;
  changeSetting([this, profile] {
    for (auto& existing : colorProfilesArray_) {
      // A profile with the same mask and context replaces the old one in its place; otherwise the
      // new one goes to the end. The order matters because profileFor scans the list front to
      // back.
      if (existing->mask == profile->mask && existing->context == profile->context) {
        existing = profile;
        return;
      }
    }
    colorProfilesArray_.push_back(profile);
  });
}

void DDTTYLogger::setForegroundColor(std::optional<LogColor> txtColor,
                                     std::optional<LogColor> bgColor, const DDLogTag& tag) {
  if (!tag) return;
  // Tag profiles are stored with mask and context 0, since the tag alone selects them.
  auto profile = DDTTYLoggerColorProfile::create(txtColor, bgColor, 0, 0);
  if (!profile) return;
  changeSetting([this, profile, key = *tag] { colorProfilesDict_[key] = profile; });
}

void DDTTYLogger::clearColorsForFlag(int32_t mask) { clearColorsForFlag(mask, 0); }

void DDTTYLogger::clearColorsForFlag(int32_t mask, int32_t context) {
  changeSetting([this, mask, context] {
    for (auto it = colorProfilesArray_.begin(); it != colorProfilesArray_.end(); ++it) {
      // Only an exact match of mask and context is removed, and only the first one. The
      // one-argument overload passes context 0.
      if ((*it)->mask == mask && (*it)->context == context) {
        colorProfilesArray_.erase(it);
        return;
      }
    }
  });
}

void DDTTYLogger::clearColorsForTag(const DDLogTag& tag) {
  if (!tag) return;
  changeSetting([this, key = *tag] { colorProfilesDict_.erase(key); });
}

void DDTTYLogger::clearColorsForAllFlags() {
  changeSetting([this] { colorProfilesArray_.clear(); });
}

void DDTTYLogger::clearColorsForAllTags() {
  changeSetting([this] { colorProfilesDict_.clear(); });
}

void DDTTYLogger::clearAllColors() {
  changeSetting([this] {
    colorProfilesArray_.clear();
    colorProfilesDict_.clear();
  });
}

// Writing.

const DDTTYLoggerColorProfile* DDTTYLogger::profileFor(const DDLogMessage& logMessage) const {
  // A profile for the message's tag takes precedence over every flag profile.
  if (logMessage.tag()) {
    auto it = colorProfilesDict_.find(*logMessage.tag());
    if (it != colorProfilesDict_.end()) return it->second.get();
  }
  const DDTTYLoggerColorProfile* candidate = nullptr;
  for (const auto& profile : colorProfilesArray_) {
    // A flag profile applies when its mask shares a bit with the message's flag. The first
    // applicable one whose context equals the message's context returns at once. Failing that, the
    // last applicable kAllContexts profile is used.
    if ((logMessage.logFlag() & profile->mask) == 0) continue;
    if (profile->context == logMessage.logContext()) return profile.get();
    if (profile->context == DDTTYLoggerColorProfile::kAllContexts) candidate = profile.get();
  }
  return candidate;
}

void DDTTYLogger::logMessage(const DDLogMessagePtr& logMessage) {
  DDLogText text = formatter_ ? formatter_->formatLogMessage(logMessage) : logMessage->logMsg();
  if (!text) return;
  // This compares pointers. A formatter result other than the message's own text is written as is,
  // without the date and process prefix. With no formatter, or when the formatter returns that
  // same pointer, the prefix is added.
  const bool isFormatted = text != logMessage->logMsg();

  const DDTTYLoggerColorProfile* profile = colorsEnabled_ ? profileFor(*logMessage) : nullptr;
  static const char kEmpty[] = "";
  iovec fg{const_cast<char*>(kEmpty), 0};
  iovec bg{const_cast<char*>(kEmpty), 0};
  iovec reset{const_cast<char*>(kEmpty), 0};
  if (profile != nullptr) {
    fg = {const_cast<char*>(profile->fgCode), profile->fgCodeLen};
    bg = {const_cast<char*>(profile->bgCode), profile->bgCodeLen};
    reset = {const_cast<char*>(profile->resetCode), profile->resetCodeLen};
  }

  // The text is UTF-8 already and is written from its own storage: no copy, no allocation.
  iovec body{const_cast<char*>(text->data()), text->size()};
  // A newline is added only if the text does not already end with one, and an empty text still
  // gets one.
  const bool needsNewline = text->empty() || text->back() != '\n';
  iovec newline{const_cast<char*>("\n"), needsNewline ? size_t(1) : size_t(0)};

  if (isFormatted) {
    iovec v[5] = {fg, bg, body, newline, reset};
    (void)::writev(STDERR_FILENO, v, 5);
    return;
  }

  // Calendar components in the user's time zone. The zone is looked up again whenever the
  // second changes, so that a change of time zone shows within a second.
  double ts = logMessage->timestamp();
  double whole = std::floor(ts);
  // Milliseconds are truncated, not rounded, so a fraction of 0.9996 prints as 999.
  int milliseconds = static_cast<int>((ts - whole) * 1000);
  time_t unixSeconds = static_cast<time_t>(platform::ReferenceDate::toUnixTime(whole));
  if (unixSeconds != lastZoneCheck_) {
    ::tzset();
    lastZoneCheck_ = unixSeconds;
  }
  std::tm tm{};
  ::localtime_r(&unixSeconds, &tm);
  // 24 bytes hold the 23 characters of a stamp with a four-digit year, plus the terminator.
  char stamp[24];
  int stampLen = std::snprintf(stamp, sizeof(stamp), "%04ld-%02ld-%02ld %02ld:%02ld:%02ld:%03d",
                               long(tm.tm_year) + 1900, long(tm.tm_mon) + 1, long(tm.tm_mday),
                               long(tm.tm_hour), long(tm.tm_min), long(tm.tm_sec), milliseconds);
  // snprintf returns the length it wanted, so a longer stamp is cut to what fits, and an error
  // writes nothing.
  stampLen = stampLen < 0 ? 0 : std::min(stampLen, int(sizeof(stamp)) - 1);
  // Nine bytes fit eight hex digits plus the terminator, and longer output is cut the same way.
  char thread[9];
  int threadLen = std::snprintf(thread, sizeof(thread), "%x", logMessage->machThreadID());
  threadLen = threadLen < 0 ? 0 : std::min(threadLen, int(sizeof(thread)) - 1);

  // The prefix reads "<stamp> <app>[<pid>:<thread in hex>] " before the text.
  iovec v[13] = {
      fg,
      bg,
      {stamp, size_t(stampLen)},
      {const_cast<char*>(" "), 1},
      {const_cast<char*>(appName_.data()), appName_.size()},
      {const_cast<char*>("["), 1},
      {const_cast<char*>(processID_.data()), processID_.size()},
      {const_cast<char*>(":"), 1},
      {thread, size_t(threadLen)},
      {const_cast<char*>("] "), 2},
      body,
      newline,
      reset,
  };
  (void)::writev(STDERR_FILENO, v, 13);
}

}  // namespace corvane
