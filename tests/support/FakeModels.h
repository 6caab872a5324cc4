/*
 * Lets a test run code that builds models without the real ones. ScopedFakeModels creates one
 * script and installs a factory holding it; the factory records each creation in the script and
 * passes the script on to the fake it returns. The fakes write their inputs and step counts into
 * the script and copy their outputs from it. Steps compute nothing, so outputs are what the test
 * set last, whatever the inputs were; only the pose's tick can follow the observations. Answers
 * therefore have to be set before the code under test reads them.
 */
#pragma once
// Test doubles of the model wrappers (IpModel, PraModel, KxCoreModel).
//
// Usage: create a ScopedFakeModels before the object that builds its models
// (TrackingAlgorithms, the Brenza tracker); every model created while it lives
// is a fake that records its calls into, and takes its answers from, the
// shared FakeModelScript. The destructor restores the real factory.
//
//     ScopedFakeModels fake;
//     fake.script->setCandidates(targets);        // IpModel::getOutputs answer
//     fake.script->setCoreOutputs(record, block); // KxCoreModel::getOutputs answer
//     ... run the code under test ...
//     auto inputs = fake.script->coreInputs();
//
// All members lock, so the code under test may call from several threads.
#include "model/ModelFactory.h"
#include "model/areas/ModelTables.h"
#include "records/Records.h"
#include "support/LockedScript.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// The mutex and copy() come from the base. The data fields are open so that the fakes can reach
// them under that mutex; a test should use the setters and the copying getters while other threads
// may be running.
struct FakeModelScript : LockedScript {
    struct ImageCall {
        std::size_t byteCount;
        std::uint8_t formatCode;
        // Zero also when the pixels were null or empty, so byteCount is needed to tell that from a
        // black pixel.
        std::uint8_t firstPixel;
    };
    struct ObservationCall {
        std::uint32_t tick;
        bool hasArrays;
        std::vector<std::uint16_t> ids;   // 250 when hasArrays
        // Six floats for each of the 250 rows, 250 x 6 = 1500.
        std::vector<float> points;        // 1500 when hasArrays
    };
    struct CoreInputCall {
        ImuPacket imu;
        // False if either pointer was null; ids and points are then both empty, even if the other
        // one was given.
        bool hasTargets;                  // ids and points given
        // Zero without targets.
        std::uint16_t firstId;
        std::vector<std::uint16_t> ids;   // all 250 when given
        std::uint32_t observationTick;
        std::uint32_t syncValue;
        std::vector<float> points;        // all 1500 when given
    };
    // Both core constructors record into this one type, in the order of creation; fisheye tells
    // them apart. The calibration passed in is not kept.
    struct CoreCreation {
        std::int32_t profile;
        double samplePeriodS;
        std::string constellationPath;
        std::string deviceTablePath;      // empty for the Kavelo constructor
        FusionCoreSettings settings;
        bool fisheye;
    };
    struct IpCreation {
        bool whiteCenterEyes;
        std::uint16_t filterFidMod;
        bool autoExposure;
    };

    // Answers.
    void setCandidates(const TargetData& t, std::int32_t exposure = 0)
    {
        // Both answers change under one lock, so getOutputs cannot pair new candidates with an old
        // exposure decision.
        std::lock_guard<std::mutex> lock(mutex);
        candidates = t;
        exposureDecision = exposure;
    }
    // Replaces the identity undistortion.
    void setUndistort(std::function<void(float&, float&)> f)
    {
        // The function is later called with this mutex held, so it must not use the script's
        // setters or getters: locking again on the same thread would deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        undistort = std::move(f);
    }
    // With copyObservationTick the pose takes the tick of the last observations.
    void setPose(const PraData& p, bool copyObservationTick = true)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pose = p;
        // If false, getPraData hands out the imageTick that p carries.
        poseTickFromObservations = copyObservationTick;
    }
    // Runs at the start of every KxCoreModel step, outside the lock: a test
    // may block in it to hold the model.
    void setCoreStepHook(std::function<void()> hook)
    {
        // A step copies the hook when it starts, so a new hook takes effect from the next step and
        // one already running finishes with the old.
        std::lock_guard<std::mutex> lock(mutex);
        coreStepHook = std::move(hook);
    }
    // Runs at the start of every IpModel step, outside the lock (a slow step).
    void setIpStepHook(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ipStepHook = std::move(hook);
    }
    void setCoreOutputs(const CoreAhrsRecord& r, const CoreStateBlock& b)
    {
        std::lock_guard<std::mutex> lock(mutex);
        coreRecord = r;
        coreBlock = b;
    }

    // Recorded calls (copies).
    std::vector<ImageCall> imageCalls() const { return copy(images); }
    std::vector<ObservationCall> observationCalls() const { return copy(observations); }
    std::vector<CoreInputCall> coreInputs() const { return copy(coreCalls); }
    std::vector<CoreCreation> coreCreations() const { return copy(coreBuilds); }
    std::vector<IpCreation> ipCreations() const { return copy(ipBuilds); }
    // Counted after the hook returns: a step still blocked in its hook is not included. The same
    // holds for coreSteps().
    int ipSteps() const { return copy(ipStepCount); }
    int praSteps() const { return copy(praStepCount); }
    int coreSteps() const { return copy(coreStepCount); }
    int undistortCalls() const { return copy(undistortCount); }
    int praCreated() const { return copy(praBuilds); }

    TargetData candidates;
    std::int32_t exposureDecision = 0;
    // Empty means identity: the point is left as it is.
    std::function<void(float&, float&)> undistort;
    PraData pose;
    bool poseTickFromObservations = true;
    // Zero until the first setObservations, and shared by all the pose models made from this
    // script.
    std::uint32_t lastObservationTick = 0;
    CoreAhrsRecord coreRecord;
    CoreStateBlock coreBlock;
    std::function<void()> coreStepHook;
    std::function<void()> ipStepHook;

    std::vector<ImageCall> images;
    std::vector<ObservationCall> observations;
    std::vector<CoreInputCall> coreCalls;
    std::vector<CoreCreation> coreBuilds;
    std::vector<IpCreation> ipBuilds;
    int ipStepCount = 0;
    int praStepCount = 0;
    int coreStepCount = 0;
    int undistortCount = 0;
    int praBuilds = 0;
};

class FakeIpModel : public IpModelInterface {
public:
    explicit FakeIpModel(std::shared_ptr<FakeModelScript> s) : script(std::move(s)) {}

    // Keeps the real contract: codes 10, 30, 40 need their exact byte count.
    void setImage(const std::uint8_t* pixels, std::size_t byteCount,
                  std::uint8_t formatCode) override
    {
        // Zero stands for no fixed size, so a code such as 12 passes with any byte count.
        std::size_t expected = 0;
        if (formatCode == 10)
            expected = 640u * 480u;
        else if (formatCode == 30)
            expected = 1280u * 1024u;
        else if (formatCode == 40)
            expected = 1280u * 960u;
        // Thrown before anything is recorded, so a refused image leaves no entry in imageCalls().
        // Code 10 with 307201 bytes, for example, fails against 307200.
        if (expected != 0 && byteCount != expected)
            throw std::runtime_error("Bad image size - expected " + std::to_string(expected) +
                                     ", got " + std::to_string(byteCount));
        std::lock_guard<std::mutex> lock(script->mutex);
        script->images.push_back({byteCount, formatCode,
                                  pixels && byteCount ? pixels[0] : std::uint8_t{0}});
    }
    void step() override
    {
        // The hook is copied under the lock but run without it. Were the mutex held, a hook that
        // blocks would also stop the test and the other fakes from using the script.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            hook = script->ipStepHook;
        }
        if (hook)
            hook();
        std::lock_guard<std::mutex> lock(script->mutex);
        // The lock was released for the hook and has to be taken again for the counter.
        ++script->ipStepCount;
    }
    void getOutputs(std::uint32_t& count, std::uint16_t* ids, float* points, std::uint8_t* valid,
                    std::int16_t* boxes, std::int32_t& exposureDecision) override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        // A reference is enough because the lock is held until all the copies are done.
        const TargetData& t = script->candidates;
        count = t.count;
        // All targetRows rows are copied whatever count says, so the caller's arrays need full
        // size: targetRows ids and valid flags, 6 floats and 4 box values per row.
        std::copy_n(t.ids, targetRows, ids);
        // The nested array lies contiguously in memory, so it is copied flat from its first
        // element.
        std::copy_n(&t.points[0][0][0], targetRows * 6, points);
        std::copy_n(t.valid, targetRows, valid);
        std::copy_n(&t.boxes[0][0], targetRows * 4, boxes);
        exposureDecision = script->exposureDecision;
    }
    bool undistortPoint(float& x, float& y) override
    {
        // Held during the callback too, so calls from several threads run it one at a time.
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->undistortCount;
        if (script->undistort)
            script->undistort(x, y);
        // Reports success in every case, also when no function is set and the point is unchanged.
        return true;
    }

private:
    std::shared_ptr<FakeModelScript> script;
};

// The doubles read the constellation file as the real wrappers do, so that
// their owners' report of a table without fiducials is real.
inline ConstellationLoad loadConstellationLikeTheModels(const std::string& path)
{
    // The table is only scratch space for the reader and is dropped on return; the load report is
    // what the fakes keep.
    std::vector<double> table(ConstellationTable::size);
    return readConstellationFile(path, table.data(), ConstellationTable::records);
}

class FakePraModel : public PraModelInterface {
public:
    FakePraModel(std::shared_ptr<FakeModelScript> s, ConstellationLoad load)
        : script(std::move(s)), constellation(std::move(load))
    {
    }

    void setObservations(std::uint32_t tick, const std::uint16_t* ids,
                         const float* points) override
    {
        // The arrays count as given only if both pointers are non-null; otherwise the call is
        // still recorded, with its tick and empty vectors.
        FakeModelScript::ObservationCall call{tick, ids && points, {}, {}};
        if (call.hasArrays) {
            // The values are copied in full, so the caller may reuse its buffers after the call.
            // Both arrays must hold all targetRows rows.
            call.ids.assign(ids, ids + targetRows);
            call.points.assign(points, points + targetRows * 6);
        }
        // Taken after the copying to keep the locked part short; the tick and the recorded call
        // then change together.
        std::lock_guard<std::mutex> lock(script->mutex);
        script->lastObservationTick = tick;
        script->observations.push_back(std::move(call));
    }
    void step() override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        // There is no hook here, unlike in the other two fakes, so this step cannot be held by a
        // test.
        ++script->praStepCount;
    }
    void getPraData(PraData& out) const override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        out = script->pose;
        // Only the tick is replaced. With a pose whose imageTick is 5 and last observations at
        // tick 77, the caller gets 77 and the rest of the pose as set.
        if (script->poseTickFromObservations)
            out.imageTick = script->lastObservationTick;
    }
    const ConstellationLoad& constellationLoad() const override { return constellation; }

private:
    std::shared_ptr<FakeModelScript> script;
    ConstellationLoad constellation;
};

// The outputs come from the script and are the same for all core models made from it, whereas the
// settings and the constellation report belong to the single model.
class FakeKxCoreModel : public KxCoreModelInterface {
public:
    FakeKxCoreModel(std::shared_ptr<FakeModelScript> s, const FusionCoreSettings& settings, ConstellationLoad load)
        : script(std::move(s)), settings(settings), constellation(std::move(load))
    {
    }

    void setInputs(const ImuPacket& imu, const std::uint16_t* ids, const float* points,
                   std::uint32_t observationTick, std::uint32_t syncValue) override
    {
        const bool hasTargets = ids != nullptr && points != nullptr;
        // ids[0] is read only when both arrays were given; the vectors start empty and are filled
        // below.
        FakeModelScript::CoreInputCall call{
            imu, hasTargets, hasTargets ? ids[0] : std::uint16_t{0}, {}, observationTick, syncValue, {}};
        if (hasTargets) {
            call.ids.assign(ids, ids + targetRows);
            call.points.assign(points, points + targetRows * 6);
        }
        std::lock_guard<std::mutex> lock(script->mutex);
        script->coreCalls.push_back(std::move(call));
    }
    void step() override
    {
        // Copied under the lock and run outside it, so that a test can hold the model in its step
        // while it still reads coreInputs() or sets new answers.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            hook = script->coreStepHook;
        }
        if (hook)
            hook();
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->coreStepCount;
    }
    void getOutputs(CoreAhrsRecord& record, CoreStateBlock& block) const override
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        // Record and block are copied under one lock and so always come from the same
        // setCoreOutputs call.
        record = script->coreRecord;
        block = script->coreBlock;
    }
    const FusionCoreSettings& getSettings() const override { return settings; }
    const ConstellationLoad& constellationLoad() const override { return constellation; }

private:
    std::shared_ptr<FakeModelScript> script;
    FusionCoreSettings settings;
    ConstellationLoad constellation;
};

class FakeModelFactory : public ModelFactory {
public:
    explicit FakeModelFactory(std::shared_ptr<FakeModelScript> s) : script(std::move(s)) {}

    std::unique_ptr<IpModelInterface> createIpModel(bool whiteCenterEyes,
                                                    std::uint16_t filterFidMod, bool autoExposure,
                                                    const SensorCalibration&) override
    {
        {
            // The lock covers just the recording. In the factory methods that read a constellation
            // file, the reading happens after it is released, so slow file access does not hold up
            // other threads.
            std::lock_guard<std::mutex> lock(script->mutex);
            script->ipBuilds.push_back({whiteCenterEyes, filterFidMod, autoExposure});
        }
        return std::make_unique<FakeIpModel>(script);
    }
    std::unique_ptr<PraModelInterface> createPraModel(const std::string& constellationPath,
                                                      const SensorCalibration&) override
    {
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            // Just a count is kept: neither the path nor the calibration can be checked by a test
            // afterwards.
            ++script->praBuilds;
        }
        return std::make_unique<FakePraModel>(script, loadConstellationLikeTheModels(constellationPath));
    }
    std::unique_ptr<KxCoreModelInterface> createKxCoreModel(
        std::int32_t profile, double samplePeriodS, const SensorCalibration&,
        const std::string& constellationPath, const FusionCoreSettings& settings) override
    {
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            // The empty device table path and the false at the end mark this as the non-fisheye
            // constructor.
            script->coreBuilds.push_back(
                {profile, samplePeriodS, constellationPath, "", settings, false});
        }
        return std::make_unique<FakeKxCoreModel>(script, settings, loadConstellationLikeTheModels(constellationPath));
    }
    std::unique_ptr<KxCoreModelInterface> createFisheyeKxCoreModel(
        std::int32_t profile, double samplePeriodS, const std::string& constellationPath,
        const std::string& deviceTablePath, const FisheyeCalibration&,
        const FusionCoreSettings& settings) override
    {
        {
            std::lock_guard<std::mutex> lock(script->mutex);
            // The device table's path is recorded but the file is not opened; only the
            // constellation file is read, below.
            script->coreBuilds.push_back(
                {profile, samplePeriodS, constellationPath, deviceTablePath, settings, true});
        }
        return std::make_unique<FakeKxCoreModel>(script, settings, loadConstellationLikeTheModels(constellationPath));
    }

private:
    std::shared_ptr<FakeModelScript> script;
};

// Use one at a time. The destructor clears the factory and does not put back a previous one, so
// the end of a nested scope would also remove the outer fake.
class ScopedFakeModels {
public:
    ScopedFakeModels() : script(std::make_shared<FakeModelScript>())
    {
        setModelFactory(std::make_shared<FakeModelFactory>(script));
    }
    ~ScopedFakeModels() { setModelFactory(nullptr); }

    // A copy would clear the factory when destroyed, while the first object still counts on it.
    ScopedFakeModels(const ScopedFakeModels&) = delete;
    ScopedFakeModels& operator=(const ScopedFakeModels&) = delete;

    // Shared with the factory and the fakes, so models that outlive this scope can still use it.
    std::shared_ptr<FakeModelScript> script;
};
