#pragma once
#include <chrono>
#include <functional>

namespace TestSupport {

// Polls `predicate` every `pollMs` until it holds or `timeout` passed; true when it held.
// The predicate is asked once more at the deadline, so a slow machine does not lose a late success.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace TestSupport
