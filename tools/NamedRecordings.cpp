#include "tools/RecordingSettings.h"

namespace kxtools {

RecordingSettings fusionRecording(std::uint64_t seed)
{
    RecordingSettings s;
    s.seed = seed;
    s.durationS = 12.0;
    s.imuRateHz = 200;
    s.gps.rateHz = 0.0;
    s.fiducials = 12;
    s.trajectory.restS = 2.0;
    s.trajectory.startPosition.z() = 1.5;
    s.trajectory.positionAmplitudeM = 0.2;
    s.trajectory.attitudeAmplitudeRad = 0.08;
    s.gravity = 9.80665;
    s.exposureUs = 500;
    s.imageNoiseSigma = 2.0;
    s.imuErrors.gyroscopeNoiseDensity = 2e-4;
    s.imuErrors.gyroscopeBias = Eigen::Vector3d(4e-5, -3e-5, 2e-5);
    s.imuErrors.accelerometerNoiseDensity = 2e-3;
    s.imuErrors.accelerometerBias = Eigen::Vector3d(0.02, -0.015, 0.01);
    s.fusedModes = true;
    return s;
}

ReplaySettings replaySettings(const RecordingSettings& settings)
{
    if (settings.fusedModes)
        return {2, true};
    if (settings.scenario == RecordingScenario::outdoor)
        return {settings.fiducials > 0 ? 5 : 4, false};
    return {3, false};
}

std::optional<RecordingSettings> namedRecording(const std::string& name, std::uint64_t seed)
{
    if (name == "fusion")
        return fusionRecording(seed);
    if (const auto scenario = recordingScenarioByName(name))
        return scenarioRecording(*scenario, seed);
    return std::nullopt;
}

LoopingScene loopingScene()
{
    LoopingScene scene;
    RecordingSettings& s = scene.settings = fusionRecording(1);
    // One period of 2 s: the sway's value, rate and acceleration repeat
    // every 2 s after the rest, so the loop from its second period on
    // (rest 2 s, ramp 2 s) back to it has no seam.
    s.trajectory.lowestFrequencyHz = 0.5;
    s.trajectory.highestFrequencyHz = 0.5;
    s.trajectory.rampS = 2.0;
    scene.loopStartS = s.trajectory.restS + s.trajectory.rampS;
    scene.loopEndS = scene.loopStartS + 4.0;
    s.durationS = scene.loopEndS;
    return scene;
}

} // namespace kxtools
