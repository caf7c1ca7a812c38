// How deeply the containers (dictionaries and arrays) of a property list nest, measured in
// its bytes before the list is parsed. The parsing library builds trees of any depth and frees
// them recursively, and its binary reader recurses and expands shared objects, so a list
// nested far too deep, or one whose shared objects expand without bound, is turned away before
// the library sees it.
//
// XML: the opening and closing tags of "dict" and "array" are counted as the library reads
// them: comments, CDATA sections, processing instructions, the document type declaration and
// quoted attribute values are passed over. Binary: the object references are followed from
// the top object; a reference cycle, a reference outside the object table or a malformed
// container is `Garbled`. Pure functions over the bytes; the work is linear in their size
// (binary: in the number of objects).
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::platform {

enum class NestingVerdict {
  Acceptable,
  TooDeep,       // more than `maxContainers` containers on one path from the top
  TooManyNodes,  // binary only: the tree the list expands to has more than `maxNodes` nodes
  Garbled,       // the bytes cannot be a well-formed list of that format
};

struct NestingLimits {
  int maxContainers = 0;
  std::uint64_t maxNodes = 0;
};

NestingVerdict xmlNesting(std::string_view text, const NestingLimits& limits);
NestingVerdict binaryNesting(std::string_view list, const NestingLimits& limits);

}  // namespace corvane::platform
