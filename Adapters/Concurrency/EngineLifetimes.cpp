#include "Adapters/Concurrency/EngineLifetimes.hpp"

#include <mutex>
#include <vector>

namespace korvel::EngineLifetimes {

namespace {
struct Registry {
    std::mutex lock;
    int held = 0;
    std::vector<std::function<void()>> releases;
    // One release at a time; never under `lock`, which a release may need.
    std::mutex releasing;
};

Registry& registry() {
    // Never destroyed: keepers register from their own static objects,
    // whose destruction order is not ours to choose.
    static Registry* r = new Registry;
    return *r;
}
} // namespace

Hold::Hold() {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    ++r.held;
}

Hold::~Hold() {
    Registry& r = registry();
    std::vector<std::function<void()>> releases;
    {
        std::lock_guard g(r.lock);
        if (--r.held > 0) return;
        releases = r.releases;
    }
    std::lock_guard one(r.releasing);
    for (const auto& release : releases) {
        try {
            release();
        } catch (...) {
            // What could not be let go stays for the next engine.
        }
    }
}

void onLastEnded(std::function<void()> release) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    r.releases.push_back(std::move(release));
}

int held() {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    return r.held;
}

} // namespace korvel::EngineLifetimes
