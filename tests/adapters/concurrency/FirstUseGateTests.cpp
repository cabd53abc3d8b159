/*
 * Checks that FirstUseGate runs the action given with a key only for the first call with that key,
 * the empty key being one like any other, and that a call with another key waits until a first run
 * already going has ended.
 */
#include "Adapters/Concurrency/FirstUseGate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace korvel;

TEST(FirstUseGate, RunsEachKeyOnce) {
    FirstUseGate gate;
    std::vector<std::string> ran;
    // "person" and "" each come twice, so only the first call of each runs and three entries are
    // recorded, in the order the keys first came.
    for (const char* key : {"person", "foreground", "person", "", ""}) gate.once(key, [&] { ran.push_back(key); });
    EXPECT_EQ(ran, (std::vector<std::string>{"person", "foreground", ""}));
}

TEST(FirstUseGate, OtherKeysWaitForAFirstRun) {
    FirstUseGate gate;
    std::atomic<bool> started = false, finished = false, sawFinished = false;
    std::thread first([&] {
        gate.once("person", [&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
    });
    while (!started) std::this_thread::yield();
    // The first thread is known to be inside its run, and this key differs, yet the run must see
    // finished: this call is held until that run has ended.
    gate.once("foreground", [&] { sawFinished = finished.load(); });
    first.join();
    EXPECT_TRUE(sawFinished);
}
