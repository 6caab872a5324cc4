/*
 * A harness object loads a small configuration, installs gated fake factories, and only then
 * builds the tracker, so that the tracker picks up the fakes. Tests push IMU packets and frames
 * in; results come back through two callbacks, which append them to vectors under one output
 * mutex, and the test reads copies of these by polling. The configuration store and the factories
 * are shared by the whole process, so two harnesses must not be alive at once.
 */
#pragma once
// Drives a TrackingAlgorithms built on the model and estimator test doubles:
// collects every TrackingData and diagnostic image, and offers gates that hold
// the image-processing step, the estimator's image step or the tracking-data
// callback so tests can make a thread busy on purpose.
#include "config/ConfigStore.h"
#include "pipeline/TrackingAlgorithms.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "support/TempWorkDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kxtest {

// A door threads pass through; closed, it holds them until opened.
class Gate {
public:
    void close()
    {
        std::lock_guard lock(gateMutex);
        open = false;
    }
    // The flag changes under the mutex so that a thread between its check and its sleep cannot
    // miss the wake-up.
    void release()
    {
        {
            std::lock_guard lock(gateMutex);
            open = true;
        }
        changed.notify_all();
    }
    // Counts the caller as waiting, then blocks while the gate is closed. With the gate open the
    // count rises and falls under one unbroken lock, so waitForWaiter never sees a thread that
    // merely passed through.
    void pass()
    {
        std::unique_lock lock(gateMutex);
        ++waiting;
        // Wakes waitForWaiter, which sleeps on the same condition variable and looks at the count
        // raised just above.
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        --waiting;
    }
    // Returns true once some thread is held at the closed gate, which tells a test that this
    // thread is now busy; false after 20 seconds without one. Close the gate first.
    bool waitForWaiter()
    {
        std::unique_lock lock(gateMutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return waiting > 0; });
    }

private:
    std::mutex gateMutex; // guards open and waiting
    std::condition_variable changed;
    bool open = true;
    int waiting = 0;
};

// Holds each step before the base class runs it, so while the gate is closed the fake has not yet
// acted on that step. The gate is held by reference and must outlive the model.
class GatedIpModel : public FakeIpModel {
public:
    GatedIpModel(std::shared_ptr<FakeModelScript> s, Gate& g) : FakeIpModel(std::move(s)), gate(g) {}
    void step() override
    {
        gate.pass();
        FakeIpModel::step();
    }

private:
    Gate& gate;
};

class GatedModelFactory : public FakeModelFactory {
public:
    // The base gets a copy of the pointer and is initialised first; only then is the parameter
    // moved into the member, so both share one script.
    GatedModelFactory(std::shared_ptr<FakeModelScript> s, Gate& g) : FakeModelFactory(s), script(std::move(s)), gate(g)
    {
    }
    std::unique_ptr<IpModelInterface> createIpModel(bool w, std::uint16_t f, bool a,
                                                    const SensorCalibration& c) override
    {
        // The model returned here is dropped; the gated one below takes its place on the same
        // script.
        FakeModelFactory::createIpModel(w, f, a, c); // records the build
        return std::make_unique<GatedIpModel>(script, gate);
    }

private:
    std::shared_ptr<FakeModelScript> script;
    Gate& gate;
};

// Also keeps a copy of the last image the estimator received.
class GatedVins : public FakeVins {
public:
    // The mutex, the image buffer and the gate belong to the harness and must outlive this object;
    // a reader of the buffer has to lock that same mutex.
    GatedVins(std::shared_ptr<FakeVinsScript> s, Gate& g, std::mutex& m, std::vector<std::uint8_t>& last,
              std::size_t bytes)
        : FakeVins(std::move(s)), gate(g), lastMutex(m), lastImage(last), imageBytes(bytes)
    {
    }
    void addImage(const std::uint8_t* pixels, int width, int height, double timeS, std::uint32_t frameCounter,
                  int cameraIndex) override
    {
        gate.pass();
        {
            std::lock_guard lock(lastMutex);
            // Copies a fixed number of bytes whatever width and height say, so the caller's buffer
            // must hold at least that many. As this comes after the gate, a held image does not
            // show up in the copy until release.
            lastImage.assign(pixels, pixels + imageBytes);
        }
        FakeVins::addImage(pixels, width, height, timeS, frameCounter, cameraIndex);
    }

private:
    Gate& gate;
    std::mutex& lastMutex;
    std::vector<std::uint8_t>& lastImage;
    std::size_t imageBytes;
};

// What a test looks at of one TrackingData.
struct Sample {
    std::uint32_t flags = 0;
    std::uint8_t quality = 0, mode = 0, status = 0;
    std::uint64_t stepTimeUs = 0;
    std::uint32_t imuTick = 0;
    std::uint32_t targetsTick = 0;
    std::uint32_t praTick = 0;
    std::uint64_t vinsHostTime = 0;
    std::uint32_t vinsCounter = 0;
    double geodetic[3] = {};
    double gpsLatitude = 0.0;
};

class TrackingHarness {
public:
    static constexpr int index = 0;
    static constexpr double period = 0.001; // 1 kHz

    // With realEstimator the tracking runs on the estimator itself (the
    // process-wide one) set up from the reference parameter file.
    explicit TrackingHarness(bool realEstimator = false)
        : models(std::make_shared<FakeModelScript>()), vinsScript(std::make_shared<FakeVinsScript>()),
          real(realEstimator)
    {
        // A tracker may only override keys the file declares for all trackers.
        workDir.write("kxHub.info", "Version 2.08\n"
                                    "Communication { Master { imgTx 0 } }\n"
                                    "ImgProc { Master { imProcDiv 1 undistort 0 } }\n"
                                    "VINS { Master { outImgType 1 gpsAccuracy 3 } }\n");
        ConfigStore::instance().load(workDir.path());
        // Both factories must be in place before the tracker is constructed below.
        setModelFactory(std::make_shared<GatedModelFactory>(models, ipGate));
        auto s = vinsScript;
        if (!real)
            setLibvinsFactory([this, s] {
                // 320 * 240 * 4 gives 307200 bytes copied per image.
                return std::make_unique<GatedVins>(s, vinsGate, lastImageMutex, lastVinsImage, 320 * 240 * 4);
            });
        // Built in the constructor body, when all members exist, because the callbacks use the
        // output mutex and vectors declared after this pointer.
        tracking = std::make_unique<TrackingAlgorithms>(
            index, constellationPath().string(),
            real ? std::string(KX_SOURCE_DIR) + "/examples/demo/filter.info" : std::string("filter.info"),
            [this](const TrackingData& d) { onTrackingData(d); },
            [this](ImageData&& image) {
                std::lock_guard lock(outputMutex);
                diagnostics.push_back(std::move(image));
            });
    }
    ~TrackingHarness()
    {
        // Gates open first, so that no thread is still held in one while the tracker is torn down.
        ipGate.release();
        vinsGate.release();
        imuGate.release();
        // Reset by hand because the output mutex and vectors are declared later and would
        // otherwise be destroyed before the tracker whose callbacks use them.
        tracking.reset();
        // Factories are removed after the tracker is gone; they refer to gates and buffers of this
        // harness.
        setModelFactory(nullptr);
        setLibvinsFactory({});
    }

    void setMode(std::uint32_t mode, double periodS = period, std::int32_t height = 960)
    {
        SensorCalibration calibration;
        calibration.width = 1280;
        calibration.height = height;
        // Only the real estimator gets a full calibration: identity rotations and a centre at half
        // the image size, for example (640, 480) at the default height.
        if (real) {
            calibration.fc = {1000.0, 1000.0};
            calibration.cc = {640.0, height / 2.0};
            calibration.Ric = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            calibration.descriptor_Rib = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        }
        tracking->setMode(mode, periodS, calibration);
    }

    // Values follow from the tick, so a result can be traced to its packet: tick 8 gives host time
    // 1000008 and a first velocity component of 0.001, since 8 % 7 is 1.
    static ImuPacket imu(std::uint32_t tick, std::uint8_t status = 0)
    {
        ImuPacket p;
        p.tick = tick;
        p.status = status;
        p.hostTime = 1000000ULL + tick;
        p.deltaVelocity[0] = 0.001f * float(tick % 7);
        p.deltaAngle[2] = 0.0001f;
        p.contentMask = 0x18;
        return p;
    }

    // Code 10 gives 640x480, code 30 gives 1280x1024 and any other code 1280x960, each filled with
    // one value.
    static ImageData frame(std::uint8_t code, std::uint32_t tick, std::uint8_t fill = 1)
    {
        ImageData f;
        f.formatCode = code;
        f.tick = tick;
        f.exposureUs = 2000;
        f.width = code == 10 ? 640 : 1280;
        f.height = code == 10 ? 480 : code == 30 ? 1024 : 960;
        f.pixels.assign(std::size_t(f.width) * f.height, fill);
        return f;
    }

    // The tracker's constellation file, in the working directory; none is there at first.
    std::filesystem::path constellationPath() const { return workDir.path() / "environmentPSEs.cfg"; }

    // Polls (1 ms) until pred holds; generous bound so a slow sanitizer run passes.
    static bool waitUntil(const std::function<bool()>& pred, int seconds = 20)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::size_t sampleCount()
    {
        std::lock_guard lock(outputMutex);
        return samples.size();
    }
    std::vector<Sample> allSamples()
    {
        std::lock_guard lock(outputMutex);
        return samples;
    }
    // Gives a default Sample, all zeros, while nothing has arrived.
    Sample lastSample()
    {
        std::lock_guard lock(outputMutex);
        return samples.empty() ? Sample{} : samples.back();
    }
    std::vector<TargetData> targetsSeen()
    {
        std::lock_guard lock(outputMutex);
        return targets;
    }
    std::size_t diagnosticCount()
    {
        std::lock_guard lock(outputMutex);
        return diagnostics.size();
    }

    // Pushes one sample and waits for its TrackingData.
    Sample step(const ImuPacket& p)
    {
        // Counted before the push, so a callback that fires at once is not missed. Any new sample
        // ends the wait, so no earlier packet should still be outstanding.
        const std::size_t before = sampleCount();
        tracking->pushImu(p);
        waitUntil([&] { return sampleCount() > before; });
        return lastSample();
    }

    // Pushes the frame until the visual-inertial image thread takes it (the
    // thread may still be finishing the previous frame).
    bool handToEstimator(const ImageData& f)
    {
        return waitUntil([&] {
            const std::int32_t rc = tracking->pushImage(f);
            // Either code ends the wait; any other makes the frame be pushed again after 1 ms.
            return rc == 0 || rc == -1;
        });
    }

    // Pushes samples until a TrackingData satisfies pred; returns it.
    Sample pumpUntil(const std::function<bool(const Sample&)>& pred, std::uint32_t& tick)
    {
        Sample found;
        const bool ok = waitUntil([&] {
            // The tick is raised before use and stays with the caller: starting from 10, the first
            // packet carries 11, and afterwards the variable holds the last tick sent.
            const Sample s = step(imu(++tick));
            if (pred(s)) {
                found = s;
                return true;
            }
            return false;
        });
        // Records a test failure without stopping the test, which then goes on with a default
        // Sample.
        if (!ok)
            ADD_FAILURE() << "no matching TrackingData";
        return found;
    }

    TempWorkDir workDir{"kx-tracking"};
    std::shared_ptr<FakeModelScript> models;
    std::shared_ptr<FakeVinsScript> vinsScript;
    bool real = false;
    // All start open, so the tracker runs freely until a test closes one.
    Gate ipGate, vinsGate, imuGate;
    std::mutex lastImageMutex; // guards lastVinsImage
    std::vector<std::uint8_t> lastVinsImage;
    std::unique_ptr<TrackingAlgorithms> tracking;

private:
    void onTrackingData(const TrackingData& d)
    {
        // Passed before the output mutex is taken, so a held callback does not block tests that
        // read the results.
        imuGate.pass();
        Sample s;
        s.flags = d.flags;
        s.quality = d.quality;
        s.mode = d.mode;
        s.status = d.status;
        s.stepTimeUs = d.stepTimeUs;
        s.imuTick = d.imu.tick;
        s.targetsTick = d.targets.tick;
        s.praTick = d.pra.imageTick;
        s.vinsHostTime = d.vins.hostTime;
        s.vinsCounter = d.vins.counter;
        for (int i = 0; i < 3; ++i)
            s.geodetic[i] = d.vins.geodetic[i];
        s.gpsLatitude = d.gps.latitude;
        std::lock_guard lock(outputMutex);
        samples.push_back(s);
        // Targets are kept only when the flag is set, so this vector can be shorter than samples
        // and its indexes do not match.
        if (d.flags & trackingHasTargets)
            targets.push_back(d.targets);
    }

    std::mutex outputMutex; // guards samples, targets, diagnostics
    std::vector<Sample> samples;
    std::vector<TargetData> targets;
    std::vector<ImageData> diagnostics;

public:
    std::vector<ImageData> takeDiagnostics()
    {
        std::lock_guard lock(outputMutex);
        // Moving out leaves the member empty, so each call yields only the images gathered since
        // the previous one.
        return std::move(diagnostics);
    }
};

// Sets the key for the harness's tracker index only; a refused key or value throws with the
// store's message, so a mistyped key cannot pass unnoticed.
inline void setConfig(const std::string& key, std::int32_t value)
{
    if (!ConfigStore::instance().set(key, value, TrackingHarness::index))
        throw std::runtime_error(ConfigStore::instance().lastMessage());
}

} // namespace kxtest
