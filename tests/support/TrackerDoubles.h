#pragma once
// Test doubles of the tracker classes for the run loop: each records its
// construction and deletion so tests can check slot building and that every
// tracker is deleted exactly once, never while the list is being built.
#include "app/TrackerSlot.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kxtest {

struct TrackerLedger {
    std::mutex ledgerMutex; // guards the maps
    std::map<int, int> built;   // index -> constructions
    std::map<int, int> deleted; // index -> deletions
    std::atomic<int> constructing{0};
    std::atomic<bool> deletedWhileConstructing{false};

    int deletions(int index)
    {
        std::lock_guard lock(ledgerMutex);
        return deleted.count(index) ? deleted[index] : 0;
    }
    int totalBuilt()
    {
        std::lock_guard lock(ledgerMutex);
        int n = 0;
        for (auto& [i, c] : built)
            n += c;
        return n;
    }
};

class FakeTracker final : public Tracker {
public:
    FakeTracker(TrackerLedger& ledger, int index, int state) : ledger(ledger), index(index), state(state)
    {
        std::lock_guard lock(ledger.ledgerMutex);
        ++ledger.built[index];
    }
    ~FakeTracker() override
    {
        if (ledger.constructing.load() > 0)
            ledger.deletedWhileConstructing = true;
        std::lock_guard lock(ledger.ledgerMutex);
        ++ledger.deleted[index];
    }
    int trackerState() const override { return state.load(); }

    TrackerLedger& ledger;
    const int index;
    std::atomic<int> state;
};

// A gate a builder can wait at until the test opens it.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(gateMutex);
        opened = true;
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(gateMutex);
        changed.wait(lock, [this] { return opened; });
    }

private:
    std::mutex gateMutex; // guards opened
    std::condition_variable changed;
    bool opened = false;
};

} // namespace kxtest
