#pragma once
// Whether the window can have a display: without one the toolkit would abort the process.

#include <optional>
#include <string>

namespace tarnix::cli {

// Why no display can be reached ("no display: DISPLAY and WAYLAND_DISPLAY are not set"), or
// nothing when one can (or QT_QPA_PLATFORM names a platform, which then decides).
std::optional<std::string> missingDisplay();

}  // namespace tarnix::cli
