/*
 * Prefixes each message with its timestamp and two spaces. The date comes from the caller's
 * function or, when none is given, from kDatePattern in local time. A message with no text yields
 * just the date and the two spaces.
 */
#include "logging/dd_log_file_formatter_default.h"

#include "logging/log_date_format.h"

namespace corvane {

DDLogFileFormatterDefault::DDLogFileFormatterDefault(DateFormatter dateFormatter)
    : dateFormatter_(dateFormatter ? std::move(dateFormatter) : [](double date) {
        return detail::formatLogDate(kDatePattern, date, detail::LogTimeZone::Local);
      }) {}

DDLogText DDLogFileFormatterDefault::formatLogMessage(const DDLogMessagePtr& logMessage) {
  const std::string& text = logMessage->logMsg() ? *logMessage->logMsg() : std::string();
  return std::make_shared<const std::string>(dateFormatter_(logMessage->timestamp()) + "  " + text);
}

}  // namespace corvane
