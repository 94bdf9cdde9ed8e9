// Version of the detector layer, recorded in the checkpoints it writes.
#pragma once

namespace orvane::detector {

inline constexpr const char* kVersion = "1.0.0";

// The layer's version string, e.g. "1.0.0".
inline const char* version() { return kVersion; }

}  // namespace orvane::detector
