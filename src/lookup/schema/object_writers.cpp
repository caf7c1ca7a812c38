/*
 * Turns an object graph of look-up messages into FlatBuffers tables through one builder. Each
 * writeObject overload first writes the strings, string vectors and union case objects its table
 * refers to, then hands their offsets to the matching insert function, because a table can only
 * name children that are already written. writeCase recurses into the overload for the union's
 * case, so writing a CastCommand writes its whole graph. When the builder's options ask for unique
 * tables, writeShared keeps a per-builder cache from object address to offset, so an object
 * reachable from several places is written once.
 */
#include "lookup/schema/object_writers.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flatbuffers/errors.h"
#include "lookup/schema/table_inserts.h"

namespace corvane::detail {
namespace {

// Runs `write` unless uniqueTables is on and this very object was written before.
template <class T, class Write>
std::int32_t writeShared(FlatBuffersBuilder& builder, const T& object, Write write) {
  // Identity is the object's address, not its content: two separate objects with equal fields are
  // still written twice.
  const void* identity = &object;
  const bool unique = builder.options().uniqueTables();
  if (unique) {
    // The cache is consulted and filled only when uniqueTables is on; otherwise each visit writes
    // a fresh table.
    const auto found = builder.cache().find(identity);
    if (found != builder.cache().end()) {
      return found->second;
    }
  }
  const std::int32_t offset = write();
  if (unique) {
    builder.cache()[identity] = offset;
  }
  return offset;
}

OptionalOffset writeString(FlatBuffersBuilder& builder, const std::optional<std::string>& text) {
  // An unset optional leaves the field absent; an empty string is still written and reads back as
  // present.
  if (!text) {
    return std::nullopt;
  }
  return builder.insert(std::optional<std::string_view>(*text));
}

// The strings last to first, then the vector of their offsets in the order written; an empty
// list is not written.
OptionalOffset writeStringVector(FlatBuffersBuilder& builder,
                                 const std::vector<std::string>& list) {
  // An empty list is left absent rather than written as an empty vector.
  if (list.empty()) {
    return std::nullopt;
  }
  std::vector<std::int32_t> written;
  written.reserve(list.size());
  // For ["a","b","c"] the strings are written c, b, a, and their offsets are inserted in that same
  // order below.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    written.push_back(builder.insert(std::optional<std::string_view>(*it)));
  }
  // Each element is a 4-byte offset, hence the element size of 4.
  builder.startVector(static_cast<std::int64_t>(written.size()), 4);
  for (const std::int32_t offset : written) {
    builder.insertOffset(offset);
  }
  builder.endVector();
  // The cursor after endVector is the vector's offset; a cursor past the int32 range throws
  // offsetIsTooBig instead of being truncated by the cast.
  if (builder.cursor() > std::numeric_limits<std::int32_t>::max()) {
    throw FlatBuffersBuildException(FlatBuffersBuildError::offsetIsTooBig);
  }
  return static_cast<std::int32_t>(builder.cursor());
}

// A union case's object, written by its own writer; absent for a case without an object.
template <class Variant>
OptionalOffset writeCase(FlatBuffersBuilder& builder, const Variant& value) {
  return std::visit(
      [&builder](const auto& object) -> OptionalOffset {
        // A case holding a null pointer writes nothing and comes back absent.
        if (object == nullptr) {
          return std::nullopt;
        }
        // Overload resolution picks the writeObject for the case's type, so its children and table
        // are written before the caller's table starts.
        return writeObject(builder, *object);
      },
      value);
}

}  // namespace

std::int32_t writeObject(FlatBuffersBuilder& builder, const CastCommand& object) {
  return writeShared(builder, object, [&] {
    OptionalOffset cmd;
    std::int8_t cmdType = 0;
    // The type byte stays 0 when the union is unset or its case object is null, so a type is never
    // stored without its object. Otherwise the byte is the case tag, 1 for RequestCmd or 2 for
    // ResponseCmd.
    if (object.cmd()) {
      cmd = writeCase(builder, object.cmd()->value());
      cmdType = cmd ? static_cast<std::int8_t>(object.cmd()->tag()) : std::int8_t{0};
    }
    OptionalOffset data;
    std::int8_t dataType = 0;
    if (object.data()) {
      // The data union follows the same rule, with tags 1 to 6.
      data = writeCase(builder, object.data()->value());
      dataType = data ? static_cast<std::int8_t>(object.data()->tag()) : std::int8_t{0};
    }
    return insertCastCommand(builder, cmdType, cmd, dataType, data).offset;
  });
}

std::int32_t writeObject(FlatBuffersBuilder& builder, const RequestCmd& object) {
  return writeShared(builder, object, [&] {
    const OptionalOffset mac = writeString(builder, object.mac());
    return insertRequestCmd(builder, mac).offset;
  });
}

std::int32_t writeObject(FlatBuffersBuilder& builder, const ResponseCmd& object) {
  return writeShared(builder, object, [&] {
    // An absent status code is written as StatusCode::NONE.
    return insertResponseCmd(builder, object.statusCode().value_or(StatusCode::NONE)).offset;
  });
}

std::int32_t writeObject(FlatBuffersBuilder& builder, const RequestPingData& object) {
  // Tables without fields still go through writeShared, so with uniqueTables a ping object reached
  // twice is written once.
  return writeShared(builder, object, [&] { return insertRequestPingData(builder).offset; });
}

std::int32_t writeObject(FlatBuffersBuilder& builder, const ResponsePingData& object) {
  return writeShared(builder, object, [&] { return insertResponsePingData(builder).offset; });
}

std::int32_t writeObject(FlatBuffersBuilder& builder, const OnlineRegisterRequestData& object) {
  return writeShared(builder, object, [&] {
    const OptionalOffset name = writeString(builder, object.name());
    const OptionalOffset version = writeString(builder, object.corvaneVersion());
    // Fields are written in the order name, version, list, while QueryServerResponseData below
    // writes its list first; this order changes only the byte layout.
    const OptionalOffset ipList = writeStringVector(builder, object.ipList());
    return insertOnlineRegisterRequestData(builder, name, version, ipList).offset;
  });
}

std::int32_t writeObject(FlatBuffersBuilder& builder, const OnlineRegisterResponseData& object) {
  return writeShared(builder, object, [&] {
    const OptionalOffset pin = writeString(builder, object.pin());
    return insertOnlineRegisterResponseData(builder, pin).offset;
  });
}

std::int32_t writeObject(FlatBuffersBuilder& builder, const QueryServerRequestData& object) {
  return writeShared(builder, object, [&] {
    const OptionalOffset pin = writeString(builder, object.pin());
    return insertQueryServerRequestData(builder, pin).offset;
  });
}

std::int32_t writeObject(FlatBuffersBuilder& builder, const QueryServerResponseData& object) {
  return writeShared(builder, object, [&] {
    const OptionalOffset ipList = writeStringVector(builder, object.ipList());
    const OptionalOffset name = writeString(builder, object.name());
    const OptionalOffset version = writeString(builder, object.corvaneVersion());
    return insertQueryServerResponseData(builder, ipList, name, version).offset;
  });
}

}  // namespace corvane::detail
