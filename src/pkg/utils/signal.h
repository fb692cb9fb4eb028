#pragma once

#include <functional>

namespace quillon::utils {

// Waits for the first SIGINT or SIGTERM, logs it and calls `stop` once. Meant
// to run on a thread of its own; returns after the first signal. Later
// signals are caught and ignored, so they cannot end a stop under way.
void HandleSignals(std::function<void()> stop);

}  // namespace quillon::utils
