/*
 * Builds the look-up request sent to a server, frames messages with a four-byte length, and reads
 * the server's reply into a verdict. makeLookupRequest serializes a request command that carries
 * the optional pin. parseFrameHeader reads the length that frameHeader writes. judgeReply parses a
 * reply body, records log lines and, on success, the receiver the reply describes.
 */
#include "lookup/lookup_exchange.h"

#include <utility>

#include "lookup/schema/tables.h"

namespace corvane {

FlatBuffersBuilderOptions lookupRequestOptions() {
  return FlatBuffersBuilderOptions(1, true, true, true, false, false);
}

std::vector<std::uint8_t> makeLookupRequest(const std::optional<std::string>& pin) {
  const auto command = CastCommand::create(
      CmdType::withRequestCmd(RequestCmd::create()),
      CommandData::withQueryServerRequestData(QueryServerRequestData::create(pin)));
  return command->makeData(lookupRequestOptions());
}

std::array<std::uint8_t, 4> frameHeader(std::uint32_t length) {
  // The length is written big-endian, so 300 becomes 00 00 01 2C.
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

FrameHeader parseFrameHeader(std::span<const std::uint8_t> bytes, std::uint32_t maxLength) {
  if (bytes.size() < 4) {
    return {FrameStatus::NeedMore, 0};
  }
  const std::uint32_t length =
      (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
      (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
  // Bytes past the first four are ignored. A length above maxLength is an error rather than a wait
  // for more bytes.
  return {length > maxLength ? FrameStatus::Error : FrameStatus::Done, length};
}

ReplyVerdict judgeReply(std::span<const std::uint8_t> body, const std::string& pincode) {
  ReplyVerdict verdict;
  const auto command = CastCommand::from(body);
  // Unparseable bodies, requests, replies without a response and responses without a status all
  // keep the verdict's default outcome, along with any lines logged so far.
  if (command == nullptr || !command->cmd()) {
    return verdict;
  }
  if (command->cmd()->requestCmd() != nullptr) {
    verdict.logLines.emplace_back("got request from server");
    return verdict;
  }
  const auto response = command->cmd()->responseCmd();
  if (response == nullptr) {
    return verdict;
  }
  verdict.logLines.emplace_back("got response from server");
  const auto status = response->statusCode();
  if (!status) {
    return verdict;
  }
  if (*status == StatusCode::OK) {
    verdict.logLines.emplace_back("server response OK");
    const auto data = command->data() ? command->data()->get<QueryServerResponseData>() : nullptr;
    // An OK reply without query data keeps the default outcome, and a missing name or version
    // becomes an empty string.
    if (data != nullptr) {
      verdict.outcome = ReplyVerdict::Outcome::Resolved;
      verdict.receiver = ReceiverObject{
          data->name().value_or(""), data->corvaneVersion().value_or(""), data->ipList(), pincode};
    }
    return verdict;
  }
  // Any status other than OK counts as not found.
  verdict.logLines.emplace_back("unable to find receiver by pincode");
  verdict.outcome = ReplyVerdict::Outcome::NotFound;
  return verdict;
}

}  // namespace corvane
