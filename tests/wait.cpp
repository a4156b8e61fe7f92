/*
 * Polls a condition against the steady clock.
 */
#include "tests/wait.h"

#include <thread>

namespace zrv::test {

bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(poll);
  }
  // One last look, for a change during the final sleep or a zero limit.
  return holds();
}

}  // namespace zrv::test
