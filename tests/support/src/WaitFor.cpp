/*
 * Polls a condition until it holds or a steady-clock deadline passes.
 */
#include "support/WaitFor.h"

#include <thread>

namespace TestSupport {

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(poll);
    }
    // One last check, so a zero timeout still evaluates the predicate once.
    return predicate();
}

}  // namespace TestSupport
