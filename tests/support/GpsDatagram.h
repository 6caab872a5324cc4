#pragma once
// GPS input datagrams (type 8, 72 bytes, check byte 3) from the tools'
// encoder, which is written from the offset table independently of the
// client's parser; a table of fixes that are no position, with the line that
// refuses each; and a collector for the fixes a callback receives on another
// thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "records/Records.h"
#include "tools/GpsDatagram.h"

namespace kxtest {

// Built by the tools' encoder, which the simulator sends with too.
using kxtools::gpsDatagram;
using kxtools::sealGps;

inline GpsData sampleFix(std::uint32_t leadWord)
{
    GpsData fix;
    fix.leadWord = leadWord;
    fix.latitude = 47.3977419;
    fix.longitude = -122.5185;
    fix.extraSingle1 = 1.25f;
    fix.extraHalf = 0xBEEF;
    fix.fixType = 1;
    fix.extraSingle2 = -2.5f;
    fix.accuracy = 3.75f;
    fix.extraWord = 0xDEADBEEF;
    fix.extraDouble1 = 123.456;
    fix.extraDouble2 = -654.321;
    fix.extraTriple[0] = 0.5f;
    fix.extraTriple[1] = 1.5f;
    fix.extraTriple[2] = 2.5f;
    fix.valid = true;
    return fix;
}

// A good fix spoiled in one way. refusal: what follows "GPS fix refused: "
// on the tracker's line; null for a fix that is a position and is taken.
struct FixCase {
    const char* name;
    void (*spoil)(GpsData&);
    const char* refusal;
};

inline const std::vector<FixCase>& fixCases()
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    static const std::vector<FixCase> cases = {
        {"good fix", [](GpsData&) {}, nullptr},
        {"NaN latitude", [](GpsData& f) { f.latitude = nan; }, "latitude not finite"},
        {"inf longitude", [](GpsData& f) { f.longitude = inf; }, "longitude not finite"},
        {"latitude 91", [](GpsData& f) { f.latitude = 91.0; }, "latitude outside -90 to 90"},
        {"longitude 181", [](GpsData& f) { f.longitude = 181.0; }, "longitude outside -180 to 180"},
        {"NaN accuracy", [](GpsData& f) { f.accuracy = std::numeric_limits<float>::quiet_NaN(); },
         "accuracy not finite"},
        {"pole and date line", [](GpsData& f) { f.latitude = -90.0; f.longitude = 180.0; }, nullptr},
    };
    return cases;
}

// What follows "GPS fix refused: " on each such line of the first tracker's
// in the text, in order.
inline std::vector<std::string> fixRefusals(const std::string& text)
{
    const std::string marker = "[S1] GPS fix refused: ";
    std::vector<std::string> reasons;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (const auto at = line.find(marker); at != std::string::npos)
            reasons.push_back(line.substr(at + marker.size()));
    return reasons;
}

class GpsCollector {
public:
    void operator()(const GpsData& fix)
    {
        std::lock_guard lock(fixesMutex);
        fixes.push_back(fix);
        arrived.notify_all();
    }

    // Waits until at least count fixes were received; false on time-out.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(fixesMutex);
        return arrived.wait_for(lock, timeout, [&] { return fixes.size() >= count; });
    }

    std::vector<GpsData> received()
    {
        std::lock_guard lock(fixesMutex);
        return fixes;
    }

private:
    std::mutex fixesMutex;
    std::condition_variable arrived;
    std::vector<GpsData> fixes;
};

} // namespace kxtest
