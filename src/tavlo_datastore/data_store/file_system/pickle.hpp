#pragma once
// Python's pickle format for plain values, so that files stored by Python programs and
// by this library read each other's "pickle" payloads.
//
// Written at protocol 4 (no frames, no memo: both optional for readers). Read at
// protocols 2 to 5: None, bool, int, float, str, bytes, list, tuple and dict, with the
// memo opcodes Python writes. Tuples come back as lists. Integers beyond 64 bits come
// back as floats, as JSON integers do (internal::py_json_loads). Any other opcode (a
// class, a global, a persistent id, ...) is refused as a corrupt payload: nothing
// beyond plain values is ever built from a payload.

#include <stdexcept>
#include <string>
#include <string_view>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/capabilities/file_capability.hpp"

namespace tavlo_datastore::data_store::file_system {

using core::capabilities::FileValue;

// The payload is not a pickle of plain values: truncated, an unknown or refused opcode,
// a stack out of order, an unsupported protocol.
class PickleCorruptError : public tavlo_core::ValueError {
 public:
  using tavlo_core::ValueError::ValueError;
};

// A well-formed pickle whose value this library cannot hold: a byte string or a
// non-text key inside a container, or a container that contains itself.
class PickleUnsupportedError : public tavlo_core::ValueError {
 public:
  using tavlo_core::ValueError::ValueError;
};

// The pickle (protocol 4) of `value`: a byte string, or a dynamic value whose maps and
// lists become dicts and lists.
std::string pickle_dumps(const FileValue& value);

// The value of a pickle written at protocol 2 to 5.
FileValue pickle_loads(std::string_view data);

}  // namespace tavlo_datastore::data_store::file_system
