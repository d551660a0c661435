// A device whose end of cycle the hook tests can watch: the published object
// stays as the test set it, and every host call and the rebuild step are
// marked with whether json_mutex was held at that moment.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support.h"

namespace test {

// Asked from another thread: try_lock by the thread that owns the mutex is
// undefined behaviour.
inline bool held(std::mutex& m) {
    return std::async(std::launch::async,
                      [&m] {
                          if (!m.try_lock()) return true;
                          m.unlock();
                          return false;
                      })
        .get();
}

struct HookProbe : kestrune_5 {
    bool rebuild = false;  // also run the real rebuild
    void GenJsonData() override {
        standin::host_of(this).journal.push_back(
            {"<GenJsonData>", held(json_mutex) ? "locked" : "unlocked", {}});
        if (rebuild) kestrune_5::GenJsonData();
    }
};

struct HookDevice : Device {
    HookDevice() : Device(std::make_unique<HookProbe>()) {
        host.on_call = [this](const std::string& op) {
            (held(dev->json_mutex) ? locked_calls : unlocked_calls).push_back(op);
        };
    }
    HookProbe& probe() { return static_cast<HookProbe&>(*dev); }

    // One end of cycle, its output kept; the journal starts empty.
    std::string end_cycle() {
        host.clear();
        locked_calls.clear();
        unlocked_calls.clear();
        return stdout_of([&] { dev->RoundDone(); });
    }

    std::vector<std::string> locked_calls;
    std::vector<std::string> unlocked_calls;
};

// The host calls of one end of cycle that rebuilds, around those of the hook.
inline std::vector<std::string> cycle_with(const std::vector<std::string>& hook_calls,
                                           std::size_t rules = 0) {
    std::vector<std::string> v = {"SendSP(5156, 2801, false)", "Reset()",
                                  "<GenJsonData>(unlocked)"};
    v.insert(v.end(), hook_calls.begin(), hook_calls.end());
    v.push_back("DoBatchCheckThreshold(" + std::to_string(rules) + ")");
    v.push_back("SaveDeviceHistory(2801)");
    return v;
}

inline const std::vector<std::string> kFrameCalls = {"SendSP", "Reset", "DoBatchCheckThreshold",
                                                     "SaveDeviceHistory"};

}  // namespace test
