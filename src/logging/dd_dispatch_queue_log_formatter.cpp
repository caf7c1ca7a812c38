/*
 * Formats each log message as "<date> [<label>] <text>", where the label names the queue or thread
 * that logged it. The label comes from the message's queue label unless that is null or names a
 * shared queue, then from the thread name, then from the thread ID. Queue labels and thread names
 * may be swapped for short strings held in a mutex-guarded map. The result is then cut or
 * space-padded to the configured character lengths.
 */
#include "logging/dd_dispatch_queue_log_formatter.h"

#include <array>
#include <cstdio>

#include "logging/log_date_format.h"
#include "platform/dispatch/dispatch.h"

namespace corvane {

using platform::dispatch::Priority;
using platform::dispatch::Queue;

namespace {

// Labels of the shared queues, whose label says nothing about the work: those of the
// original platform and those of this system's dispatch layer.
bool isSharedQueueLabel(const std::string& label) {
  static const std::array<const char*, 6> kPlatformLabels = {
      "com.apple.root.low-priority",
      "com.apple.root.default-priority",
      "com.apple.root.high-priority",
      "com.apple.root.low-overcommit-priority",
      "com.apple.root.default-overcommit-priority",
      "com.apple.root.high-overcommit-priority"};
  for (const char* shared : kPlatformLabels) {
    if (label == shared) return true;
  }
  for (Priority p : {Priority::High, Priority::Default, Priority::Low, Priority::Background}) {
    if (label == Queue::global(p)->label()) return true;
  }
  return false;
}

// Number of UTF-8 characters (scalar values) in `text`.
size_t characterCount(const std::string& text) {
  size_t count = 0;
  for (char c : text) {
    // A byte starts a new character unless its top two bits are 10, the mark of a UTF-8
    // continuation byte, so "é" takes two bytes but counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The first `characters` characters of `text`.
std::string prefixOfCharacters(const std::string& text, size_t characters) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls just before the lead byte of character number characters+1. For "héllo" and
      // 2 it falls at byte 3, giving "hé". A text with no more than that many characters comes
      // back whole.
      if (seen == characters) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace

DDDispatchQueueLogFormatter::DDDispatchQueueLogFormatter() {
  // The main thread's label starts mapped to "main", and callers can change or erase that entry
  // like any other.
  replacements_.emplace("com.apple.main-thread", "main");
}

std::optional<std::string> DDDispatchQueueLogFormatter::replacementStringForQueueLabel(
    const std::string& longLabel) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = replacements_.find(longLabel);
  if (it == replacements_.end()) return std::nullopt;
  return it->second;
}

void DDDispatchQueueLogFormatter::setReplacementString(std::optional<std::string> shortLabel,
                                                       const std::string& longLabel) {
  std::lock_guard<std::mutex> guard(lock_);
  // A null short label erases the entry, so that long label prints unchanged again.
  if (shortLabel) {
    replacements_[longLabel] = std::move(*shortLabel);
  } else {
    replacements_.erase(longLabel);
  }
}

std::string DDDispatchQueueLogFormatter::stringFromDate(double date) const {
  // Formatting keeps no state between calls, so one formatter serves any number of loggers
  // and threads at once.
  return detail::formatLogDate(dateFormatString_, date, detail::LogTimeZone::Local);
}

std::string DDDispatchQueueLogFormatter::queueThreadLabelForLogMessage(
    const DDLogMessage& logMessage) {
  std::string label;
  bool usable = false;
  if (logMessage.queueLabel() != nullptr && !isSharedQueueLabel(logMessage.queueLabel())) {
    label = logMessage.queueLabel();
    usable = true;
  } else if (!logMessage.threadName().empty()) {
    label = logMessage.threadName();
    usable = true;
  }
  if (usable) {
    // Replacements apply to queue labels and thread names alike, but never to the thread-ID
    // fallback.
    if (auto replacement = replacementStringForQueueLabel(label)) label = std::move(*replacement);
  } else {
    label = logMessage.threadID();
  }

  const size_t maxLength = static_cast<size_t>(maxQueueLength());
  const size_t minLength = static_cast<size_t>(minQueueLength());
  const size_t length = characterCount(label);
  // Lengths count characters, and a maximum of 0 means no limit. With a minimum of 6, "main"
  // becomes "main  ". With a maximum of 3, "worker" becomes "wor" and is not padded afterwards.
  if (maxLength > 0 && length > maxLength) return prefixOfCharacters(label, maxLength);
  if (length < minLength) label.append(minLength - length, ' ');
  return label;
}

DDLogText DDDispatchQueueLogFormatter::formatLogMessage(const DDLogMessagePtr& logMessage) {
  const std::string& text = logMessage->logMsg() ? *logMessage->logMsg() : std::string();
  return std::make_shared<const std::string>(stringFromDate(logMessage->timestamp()) + " [" +
                                             queueThreadLabelForLogMessage(*logMessage) + "] " +
                                             text);
}

void DDDispatchQueueLogFormatter::didAddToLogger(DDLogger& /*logger*/) { ++atomicLoggerCount_; }

void DDDispatchQueueLogFormatter::willRemoveFromLogger(DDLogger& /*logger*/) {
  --atomicLoggerCount_;
}

}  // namespace corvane
