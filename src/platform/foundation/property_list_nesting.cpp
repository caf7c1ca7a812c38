#include "platform/foundation/property_list_nesting.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

namespace corvane::platform {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// Just past the first `terminator` at or after `from`, or kNone.
std::size_t after(std::string_view text, std::size_t from, std::string_view terminator) {
  const std::size_t at = text.find(terminator, from);
  return at == kNone ? kNone : at + terminator.size();
}

// Just past the '>' that ends the tag opened at `at`; double-quoted values are passed over, as
// the library does. `selfClosing`: a '/' stands right before that '>'.
std::size_t tagEnd(std::string_view text, std::size_t at, bool* selfClosing) {
  bool quoted = false;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == '>' && !quoted) {
      *selfClosing = text[i - 1] == '/';
      return i + 1;
    }
  }
  return kNone;
}

// Just past the '>' that ends the declaration ("<!DOCTYPE ...") opened at `at`: double-quoted
// text and a bracketed internal subset are passed over. The library refuses single quotes
// there; so does this.
std::size_t declarationEnd(std::string_view text, std::size_t at) {
  bool quoted = false;
  int brackets = 0;
  for (std::size_t i = at + 2; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\'') {
      return kNone;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      brackets = std::max(0, brackets - 1);
    } else if (c == '>' && brackets == 0) {
      return i + 1;
    }
  }
  return kNone;
}

std::string_view tagName(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size()) {
    const auto c = static_cast<unsigned char>(text[end]);
    if (std::isspace(c) != 0 || c == '/' || c == '>') break;
    ++end;
  }
  return text.substr(from, end - from);
}

bool startsWithIgnoringCase(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return true;
}

// Openings are counted generously (any letter case, any name beginning like a container's);
// closings only when exact, so that the count never falls below the library's.
bool opensContainer(std::string_view name) {
  return startsWithIgnoringCase(name, "dict") || startsWithIgnoringCase(name, "array");
}
bool closesContainer(std::string_view name) { return name == "dict" || name == "array"; }

// Binary lists.

constexpr std::size_t kTrailerSize = 32;

std::uint64_t readBigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

struct BinaryList {
  const unsigned char* bytes = nullptr;
  std::uint64_t table = 0;  // where the offset table begins: the end of the object area
  std::uint64_t objects = 0;
  std::uint64_t top = 0;
  std::size_t offsetSize = 0;
  std::size_t refSize = 0;
};

bool readTrailer(std::string_view list, BinaryList* out) {
  const std::size_t size = list.size();
  if (size < 8 + kTrailerSize) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(list.data());
  const unsigned char* trailer = bytes + size - kTrailerSize;
  BinaryList l;
  l.bytes = bytes;
  l.offsetSize = trailer[6];
  l.refSize = trailer[7];
  l.objects = readBigEndian(trailer + 8, 8);
  l.top = readBigEndian(trailer + 16, 8);
  l.table = readBigEndian(trailer + 24, 8);
  if (l.offsetSize < 1 || l.offsetSize > 8 || l.refSize < 1 || l.refSize > 8) return false;
  if (l.table < 8 || l.table > size - kTrailerSize) return false;
  if (l.objects > (size - kTrailerSize - l.table) / l.offsetSize || l.top >= l.objects) {
    return false;
  }
  *out = l;
  return true;
}

// The references of one object: `count` references of `refSize` bytes from `refs` (none for
// an object that is not a container).
struct Container {
  bool isContainer = false;
  std::uint64_t refs = 0;
  std::uint64_t count = 0;
};

bool readObject(const BinaryList& l, std::uint64_t index, Container* out) {
  const std::uint64_t offset =
      readBigEndian(l.bytes + l.table + index * l.offsetSize, l.offsetSize);
  if (offset < 8 || offset >= l.table) return false;
  const unsigned marker = l.bytes[offset];
  const unsigned type = marker >> 4;
  // Arrays, sets and dictionaries; a dictionary holds its keys' references, then its values'.
  if (type != 0xA && type != 0xC && type != 0xD) {
    *out = Container{};
    return true;
  }
  std::uint64_t count = marker & 0x0F;
  std::uint64_t at = offset + 1;
  if (count == 0x0F) {
    // The count follows as an integer object of 1, 2, 4 or 8 bytes.
    if (at >= l.table || (l.bytes[at] >> 4) != 0x1 || (l.bytes[at] & 0x0F) > 3) return false;
    const std::size_t n = std::size_t{1} << (l.bytes[at] & 0x0F);
    if (n > l.table - at - 1) return false;
    count = readBigEndian(l.bytes + at + 1, n);
    at += 1 + n;
  }
  const std::uint64_t perItem = type == 0xD ? 2 : 1;
  if (count > (l.table - at) / l.refSize / perItem) return false;
  *out = Container{true, at, count * perItem};
  return true;
}

struct Measure {
  std::uint64_t nodes = 0;  // nodes of the expanded tree, up to the limit + 1
  int containers = 0;       // containers on the longest path down
  bool done = false;        // false while the object is on the current path
};

struct Frame {
  std::uint64_t object = 0;
  Container container;
  std::uint64_t next = 0;
  Measure measure;
};

}  // namespace

NestingVerdict xmlNesting(std::string_view text, const NestingLimits& limits) {
  int depth = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t lt = text.find('<', i);
    if (lt == kNone) return NestingVerdict::Acceptable;
    std::size_t next = kNone;
    if (startsWith(text, lt, "<!--")) {
      next = after(text, lt + 4, "-->");
    } else if (startsWith(text, lt, "<![CDATA[")) {
      next = after(text, lt + 9, "]]>");
    } else if (startsWith(text, lt, "<?")) {
      next = after(text, lt + 2, "?>");
    } else if (startsWith(text, lt, "<!")) {
      next = declarationEnd(text, lt);
    } else {
      const bool closing = startsWith(text, lt, "</");
      const std::string_view name = tagName(text, lt + (closing ? 2 : 1));
      bool selfClosing = false;
      next = tagEnd(text, lt, &selfClosing);
      if (next != kNone && closing && closesContainer(name)) {
        depth = std::max(0, depth - 1);
      } else if (next != kNone && !closing && !selfClosing && opensContainer(name) &&
                 ++depth > limits.maxContainers) {
        return NestingVerdict::TooDeep;
      }
    }
    if (next == kNone) return NestingVerdict::Garbled;
    i = next;
  }
}

NestingVerdict binaryNesting(std::string_view list, const NestingLimits& limits) {
  BinaryList l;
  if (!readTrailer(list, &l)) return NestingVerdict::Garbled;
  const std::uint64_t nodeCap = limits.maxNodes + 1;
  // Only objects reached are measured; each adds a node, so there are at most nodeCap of them.
  std::unordered_map<std::uint64_t, Measure> measured;
  std::vector<Frame> path;

  // Adds a finished child's measure to the container on top of the path.
  auto addToParent = [&](const Measure& child) {
    Measure& parent = path.back().measure;
    parent.nodes = std::min(nodeCap, parent.nodes + child.nodes);
    parent.containers = std::max(parent.containers, child.containers);
  };
  // Starts measuring `object`: a container goes onto the path; anything else is finished.
  auto enter = [&](std::uint64_t object) -> NestingVerdict {
    Container container;
    if (!readObject(l, object, &container)) return NestingVerdict::Garbled;
    if (container.isContainer) {
      measured.emplace(object, Measure{});
      path.push_back(Frame{object, container, 0, Measure{1, 0, false}});
      if (path.size() > static_cast<std::size_t>(limits.maxContainers)) {
        return NestingVerdict::TooDeep;
      }
    } else {
      const Measure leaf{1, 0, true};
      measured.emplace(object, leaf);
      if (!path.empty()) addToParent(leaf);
    }
    return measured.size() > nodeCap ? NestingVerdict::TooManyNodes : NestingVerdict::Acceptable;
  };

  NestingVerdict verdict = enter(l.top);
  while (verdict == NestingVerdict::Acceptable && !path.empty()) {
    Frame& frame = path.back();
    if (frame.next < frame.container.count) {
      const std::uint64_t child =
          readBigEndian(l.bytes + frame.container.refs + frame.next * l.refSize, l.refSize);
      ++frame.next;
      if (child >= l.objects) return NestingVerdict::Garbled;
      const auto found = measured.find(child);
      if (found == measured.end()) {
        verdict = enter(child);
      } else if (!found->second.done) {
        return NestingVerdict::Garbled;  // a reference cycle
      } else {
        addToParent(found->second);
      }
    } else {
      Measure finished = frame.measure;
      finished.containers += 1;
      finished.done = true;
      measured[frame.object] = finished;
      path.pop_back();
      if (!path.empty()) addToParent(finished);
      if (finished.containers > limits.maxContainers) return NestingVerdict::TooDeep;
    }
    if (verdict == NestingVerdict::Acceptable && !path.empty() &&
        path.back().measure.nodes >= nodeCap) {
      verdict = NestingVerdict::TooManyNodes;
    }
  }
  return verdict;
}

}  // namespace corvane::platform
