/*
 * Chains formatters: each one receives a copy of the message whose text is the previous
 * formatter's output, and the last output is the result. The list is shared with blocks run on a
 * concurrent queue. Reads run synchronously on that queue. Add, remove and clear are queued as
 * barriers and return before they take effect.
 */
#include "logging/dd_multi_formatter.h"

#include <algorithm>

namespace corvane {

using platform::dispatch::Queue;

DDMultiFormatter::DDMultiFormatter()
    : queue_(Queue::createConcurrent("corvane.logging.multiformatter")),
      formatters_(std::make_shared<std::vector<DDLogFormatterPtr>>()) {}

DDLogMessagePtr DDMultiFormatter::logMessageForLine(DDLogText line, const DDLogMessage& message) {
  return message.copyWithLogMsg(std::move(line));
}

DDLogText DDMultiFormatter::formatLogMessage(const DDLogMessagePtr& logMessage) {
  DDLogText line = logMessage->logMsg();
  queue_->sync([&] {
    for (const DDLogFormatterPtr& formatter : *formatters_) {
      line = formatter->formatLogMessage(logMessageForLine(line, *logMessage));
      // A null result stops the chain and is returned, so later formatters never see the message.
      // An empty list returns the message's own text.
      if (!line) return;
    }
  });
  return line;
}

std::vector<DDLogFormatterPtr> DDMultiFormatter::formatters() {
  std::vector<DDLogFormatterPtr> copy;
  queue_->sync([&] { copy = *formatters_; });
  return copy;
}

// The barrier blocks hold the list, not the formatter object, so they may outlive it.

void DDMultiFormatter::addFormatter(DDLogFormatterPtr formatter) {
  queue_->barrierAsync(
      [list = formatters_, formatter = std::move(formatter)] { list->push_back(formatter); });
}

void DDMultiFormatter::removeFormatter(const DDLogFormatterPtr& formatter) {
  queue_->barrierAsync([list = formatters_, formatter] {
    // Only the first equal pointer is removed, since addFormatter accepts the same formatter more
    // than once.
    auto it = std::find(list->begin(), list->end(), formatter);
    if (it != list->end()) list->erase(it);
  });
}

void DDMultiFormatter::removeAllFormatters() {
  queue_->barrierAsync([list = formatters_] { list->clear(); });
}

bool DDMultiFormatter::isFormattingWithFormatter(const DDLogFormatterPtr& formatter) {
  bool found = false;
  queue_->sync([&] {
    found = std::find(formatters_->begin(), formatters_->end(), formatter) != formatters_->end();
  });
  return found;
}

}  // namespace corvane
