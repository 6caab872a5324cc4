/*
 * Stands in for the estimator behind the libvins interface. A test writes answers into a shared
 * script, the code under test drives FakeVins objects, and the test then reads back what those
 * objects were given. Calls that feed data append a record, calls that ask for something are
 * counted or recorded and answered from the script, and nothing is estimated. The script is held
 * by shared pointers in the installed factory, in each FakeVins and in the scope object, so
 * several instances write into the same records. The script's mutex guards this traffic and is
 * released only while an image hook runs.
 */
#pragma once
// Test double of the estimator wrapper.
//
// Usage: create a ScopedFakeVins before the object that builds its libvins
// (TrackingAlgorithms); every libvins created while it lives is a FakeVins
// that records its calls into, and takes its answers from, the shared
// FakeVinsScript. The destructor restores the real wrapper.
//
//     ScopedFakeVins fake;
//     fake.script->setState(state);              // getState returns true with it,
//                                                // counter = that of the last addImu
//     ... run the code under test ...
//     EXPECT_EQ(fake.script->imuCalls().size(), 3u);
//
// All members lock, so the code under test may call from several threads.
#include "support/LockedScript.h"
#include "vins/libvins.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The mutex and the copy() helper come from LockedScript. The data fields are public so that
// FakeVins can update them under the mutex; a test goes through the functions, since touching a
// field directly would race with calls from other threads.
struct FakeVinsScript : LockedScript {
    struct ImuCall {
        double acceleration[3];
        double rate[3];
        double timeS;
        std::uint32_t counter;
    };
    struct PraCall {
        double rotation[9];
        double position[3];
        double attitudeStd[3];
        double positionStd[3];
        double timeS;
        std::uint32_t counter;
    };
    struct GpsCall {
        double position[3];
        double std[3];
        double timeS;
        std::uint32_t counter;
        double imuPeriodS;
        double halfExposureS;
        double headingRad;
    };
    struct ImageCall {
        // Just pixels[0] is kept, enough to tell apart images painted in different uniform values;
        // a null image is recorded as 0.
        std::uint8_t firstPixel;
        int width;
        int height;
        double timeS;
        std::uint32_t frameCounter;
        int cameraIndex;
        double lastImuTimeS;  // of the last addImu before this call; -1 without one
    };
    struct InitCall {
        std::string parameterPath;
        bool masterMode;
        bool halfResolution;
        bool gpsEnabled;
    };
    struct DeclinationCall {
        double latitudeDeg;
        double longitudeDeg;
        double decimalYear;
    };

    // Answers.
    void setState(const VinsState& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = s;
    }
    // Makes getState fail again, as before the first setState. The recorded samples stay.
    void clearState()
    {
        std::lock_guard<std::mutex> lock(mutex);
        state.reset();
    }
    void setDeclination(double degrees)
    {
        std::lock_guard<std::mutex> lock(mutex);
        declination = degrees;
    }
    // getTrackingImage then fills the image with `fill` and reports `counter`.
    void setTrackingImage(std::uint8_t fill, std::uint32_t counter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        trackingImage = true;
        trackingFill = fill;
        trackingCounter = counter;
    }

    // Runs at the start of every addImage, outside the lock (a slow image
    // step); the call is recorded after it.
    void setImageHook(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty function removes the hook. An addImage that has already taken its copy still
        // runs the old one.
        imageHook = std::move(hook);
    }

    // Recorded calls (copies).
    std::vector<ImuCall> imuCalls() const { return copy(imu); }
    std::vector<PraCall> praCalls() const { return copy(pra); }
    std::vector<GpsCall> gpsCalls() const { return copy(gps); }
    std::vector<ImageCall> imageCalls() const { return copy(images); }
    std::vector<InitCall> initCalls() const { return copy(inits); }
    std::vector<DeclinationCall> declinationCalls() const { return copy(declinations); }
    int resetCount() const { return copy(resets); }
    // Includes the calls that returned false.
    int getStateCount() const { return copy(getStates); }
    int trackingImageRequests() const { return copy(trackingRequests); }
    // The capacity of the latest request, also when that request was refused; 0 before the first.
    std::size_t trackingCapacity() const { return copy(lastTrackingCapacity); }
    int created() const { return copy(instances); }

    std::optional<VinsState> state;
    double declination = 0.0;
    bool trackingImage = false;
    std::uint8_t trackingFill = 0;
    std::uint32_t trackingCounter = 0;
    std::function<void()> imageHook;

    // Records stand in the order in which the calls got the mutex. With several instances they are
    // interleaved, and nothing in a record tells which instance it came from.
    std::vector<ImuCall> imu;
    std::vector<PraCall> pra;
    std::vector<GpsCall> gps;
    std::vector<ImageCall> images;
    std::vector<InitCall> inits;
    std::vector<DeclinationCall> declinations;
    int resets = 0;
    int getStates = 0;
    int trackingRequests = 0;
    std::size_t lastTrackingCapacity = 0;
    int instances = 0;
};

class FakeVins : public libvins {
public:
    explicit FakeVins(std::shared_ptr<FakeVinsScript> s) : script(std::move(s))
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->instances;
    }

    void init(const std::string& parameterPath, const SensorCalibration&, bool masterMode,
              bool halfResolution, bool gpsEnabled) override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->inits.push_back({parameterPath, masterMode, halfResolution, gpsEnabled});
    }
    // Counts the call and leaves records and answers alone, so getState afterwards still succeeds
    // with the counter of the last addImu.
    void reset() override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->resets;
    }
    void addImu(const double acceleration[3], const double rate[3], double timeS,
                std::uint32_t counter) override
    {
        FakeVinsScript::ImuCall call{};
        // The values are copied out because the caller's arrays need not outlive the call.
        std::copy_n(acceleration, 3, call.acceleration);
        std::copy_n(rate, 3, call.rate);
        call.timeS = timeS;
        call.counter = counter;
        std::lock_guard<std::mutex> lock(script->mutex);
        script->imu.push_back(call);
    }
    bool getState(VinsState& out) override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->getStates;
        if (!script->state)
            return false;
        // The whole state is copied first and its counter replaced afterwards; the other order
        // would lose the replacement. With setState given counter 5 and a last addImu of 42 the
        // caller gets 42, and without any addImu it gets 5. The scripted state itself keeps its 5.
        out = *script->state;
        // Like the estimator's own: the state belongs to the newest sample.
        if (!script->imu.empty())
            out.counter = script->imu.back().counter;
        return true;
    }
    double getMagneticDeclination(double latitudeDeg, double longitudeDeg,
                                  double decimalYear) override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->declinations.push_back({latitudeDeg, longitudeDeg, decimalYear});
        // The same scripted value for any place and date, 0.0 unless set.
        return script->declination;
    }
    void addPraPose(const double rotation[9], const double position[3], const double attitudeStd[3],
                    const double positionStd[3], double timeS, std::uint32_t counter) override
    {
        FakeVinsScript::PraCall call{};
        std::copy_n(rotation, 9, call.rotation);
        std::copy_n(position, 3, call.position);
        std::copy_n(attitudeStd, 3, call.attitudeStd);
        std::copy_n(positionStd, 3, call.positionStd);
        call.timeS = timeS;
        call.counter = counter;
        std::lock_guard<std::mutex> lock(script->mutex);
        script->pra.push_back(call);
    }
    void addGps(const double positionM[3], const double stdM[3], double timeS,
                std::uint32_t counter, double imuPeriodS, double halfExposureS,
                double headingRad) override
    {
        FakeVinsScript::GpsCall call{};
        std::copy_n(positionM, 3, call.position);
        std::copy_n(stdM, 3, call.std);
        call.timeS = timeS;
        call.counter = counter;
        call.imuPeriodS = imuPeriodS;
        call.halfExposureS = halfExposureS;
        call.headingRad = headingRad;
        std::lock_guard<std::mutex> lock(script->mutex);
        script->gps.push_back(call);
    }
    void addImage(const std::uint8_t* pixels, int width, int height, double timeS,
                  std::uint32_t frameCounter, int cameraIndex) override
    {
        // The hook is copied under the lock and run without it, so it may block or call the
        // script's own functions; with the mutex held, those would lock it a second time on the
        // same thread.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            hook = script->imageHook;
        }
        // Calling an empty std::function would throw.
        if (hook)
            hook();
        std::lock_guard<std::mutex> lock(script->mutex);
        // Pixels and the last IMU time are read after the hook, so the buffer must stay valid
        // until it returns. If the last sample is at 1.00 s and another thread adds one at 1.05 s
        // during the hook, the record holds 1.05.
        script->images.push_back({pixels ? pixels[0] : std::uint8_t{0}, width, height, timeS, frameCounter,
                                  cameraIndex, script->imu.empty() ? -1.0 : script->imu.back().timeS});
    }
    bool getTrackingImage(std::uint8_t* pixels, std::size_t capacity, std::uint32_t* frameCounters,
                          int cameraIndex) override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->trackingRequests;
        script->lastTrackingCapacity = capacity;
        // The image takes 640 * 480 * 3 = 921600 bytes. A capacity of 921599 is refused with both
        // outputs untouched, though the request is already counted.
        if (!script->trackingImage || capacity < std::size_t(640) * 480 * 3)
            return false;
        std::fill_n(pixels, 640 * 480 * 3, script->trackingFill);
        // Writes the one element for this camera, so the caller's array must reach at least to
        // cameraIndex.
        frameCounters[cameraIndex] = script->trackingCounter;
        return true;
    }

private:
    std::shared_ptr<FakeVinsScript> script;
};

class ScopedFakeVins {
public:
    ScopedFakeVins() : script(std::make_shared<FakeVinsScript>())
    {
        // The factory captures its own shared pointer rather than this, so a FakeVins that
        // outlives the scope object still has a script to write to.
        auto s = script;
        setLibvinsFactory([s] { return std::make_unique<FakeVins>(s); });
    }
    // Clears the factory instead of putting an earlier one back, so these scopes must not be
    // nested: the end of the inner one would end the outer one's effect too.
    ~ScopedFakeVins() { setLibvinsFactory({}); }

    ScopedFakeVins(const ScopedFakeVins&) = delete;
    ScopedFakeVins& operator=(const ScopedFakeVins&) = delete;

    std::shared_ptr<FakeVinsScript> script;
};
