/*
 * Program name and version text, both fixed at compile time.
 */
#pragma once

namespace tarnix {
inline constexpr const char* kToolName = "TarnixTool";
inline constexpr const char* kToolVersion = "0.1.0";
}  // namespace tarnix
