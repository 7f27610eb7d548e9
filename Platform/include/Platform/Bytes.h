#pragma once
// Byte buffers shared between layers.

#include <cstdint>
#include <memory>
#include <vector>

namespace Platform {

using Bytes = std::vector<std::uint8_t>;

// An immutable buffer that several owners (a request, its re-post, the stream sending it) hold
// without copying. Create with makeSharedBytes() or std::make_shared<const Bytes>(...).
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes makeSharedBytes(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

}  // namespace Platform
