// Waiting for something that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace zrv::test {

// Asks `holds` every `poll` until it answers true or `limit` has passed;
// gives its last answer. The limit only keeps a broken program from hanging
// the test, so it is generous: a machine with every core busy takes seconds
// for a start.
bool Eventually(const std::function<bool()>& holds,
                std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace zrv::test
