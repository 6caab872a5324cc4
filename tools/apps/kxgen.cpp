// kxgen: writes a synthetic recording folder that kxHub can replay.
//
//   kxgen <folder> [--scenario ground|room|outdoor|marks|fusion] [--seed N] [--duration S]
//         [--imu-rate HZ] [--fps F] [--gps-rate HZ] [--packet-type 3|22]
//         [--rest S] [--noise] [--calibration SensorCal.xml] [--lens 1|2]
//         [--time-shift S] [--gravity G] [--exposure US]
//         [--gyro-noise D] [--accel-noise D] [--gyro-bias X,Y,Z] [--accel-bias X,Y,Z]
//         [--image-noise SIGMA] [--fiducials N] [--still S,L] [--dark S,L]
//         [--gps-noise M] [--hide-fiducials FROM,UNTIL]
//
// A scenario sets its own duration, rates and IMU errors first; the other
// options then change them, in the order given. "fusion" is the ground scene
// as the fused tracking modes 1 and 2 take it (RecordingSettings.h). --rest
// acts on the ground, fusion and marks scenarios only; --noise adds IMU errors and GPS noise (the ground
// scenario's IMU is error-free). Noise densities are per sqrt(Hz) (rad/s,
// m/s^2), biases in body axes, --image-noise in grey levels (seeded by --seed).
// --fiducials lays a panel of N fiducials (1 to 48) under the ground
// scenario's camera, or upright in front of the room's and the outdoor rig's
// start (which then face it), and writes their constellation and
// "fiducials.csv". --gps-noise is the fixes' horizontal error (m, per axis).
// --still S,L (room and outdoor) stops the motion at S s for L s; --dark S,L
// makes the frames from S s for L s black.
// --hide-fiducials leaves the panel out of the frames between two times (s).
//
//   kxgen <folder> --scenario NAME
//         with the name of a fiducial-and-IMU preset, writes that scenario for
//         the fusion core instead: its tables, "SensorCal.xml", "truth.csv"
//         and "targets.csv" (no recording: kxsim brenza --scenario NAME
//         streams it live).
#include "tools/FiducialScenario.h"
#include "tools/RecordingGenerator.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <tuple>
#include <utility>

namespace {

void usage()
{
    std::fputs("usage: kxgen <folder> [--scenario ground|room|outdoor|marks|fusion] [--seed N] [--duration S]\n"
               "             [--imu-rate HZ] [--fps F] [--gps-rate HZ] [--packet-type 3|22] [--rest S]\n"
               "             [--noise] [--calibration SensorCal.xml] [--lens 1|2] [--time-shift S]\n"
               "             [--gravity G] [--exposure US] [--gyro-noise D] [--accel-noise D]\n"
               "             [--gyro-bias X,Y,Z] [--accel-bias X,Y,Z] [--image-noise SIGMA]\n"
               "             [--fiducials N] [--still S,L] [--dark S,L] [--gps-noise M]\n"
               "             [--hide-fiducials FROM,UNTIL]\n"
               "       kxgen <folder> --scenario NAME\n",
               stderr);
    std::fputs("fiducial-and-IMU scenarios:", stderr);
    for (const auto& name : kxtools::scenarioPresetNames())
        std::fprintf(stderr, " %s", name.c_str());
    std::fputs("\n", stderr);
}

double number(const char* text, const std::string& option)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0')
        throw std::runtime_error("bad value for " + option + ": " + text);
    return value;
}

Eigen::Vector3d triple(const char* text, const std::string& option)
{
    Eigen::Vector3d v;
    const char* at = text;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        v[i] = std::strtod(at, &end);
        if (end == at || *end != (i < 2 ? ',' : '\0'))
            throw std::runtime_error("bad value for " + option + " (x,y,z): " + text);
        at = end + 1;
    }
    return v;
}

// "start,length" in seconds.
std::pair<double, double> span(const char* text, const std::string& option)
{
    char* end = nullptr;
    const double start = std::strtod(text, &end);
    if (end == text || *end != ',')
        throw std::runtime_error("bad value for " + option + " (start,length): " + text);
    return {start, number(end + 1, option)};
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || argv[1][0] == '-') {
        usage();
        return 2;
    }
    try {
        if (argc == 4 && std::string(argv[2]) == "--scenario" && !kxtools::namedRecording(argv[3], 1)) {
            const auto preset = kxtools::scenarioPreset(argv[3]);
            if (!preset)
                throw std::runtime_error(std::string("unknown scenario ") + argv[3]);
            kxtools::writeScenarioFolder(argv[1], *preset);
            std::printf("%s: scenario %s, %.0f s: the fusion core's tables and truth, no recording "
                        "(kxsim brenza --scenario %s streams it live)\n",
                        argv[1], argv[3], preset->durationS, argv[3]);
            return 0;
        }
        // The scenario and seed first: they choose the defaults the other options change.
        std::string scenario = "ground";
        std::uint64_t seed = 1;
        for (int i = 2; i + 1 < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--scenario")
                scenario = argv[i + 1];
            else if (option == "--seed")
                seed = std::strtoull(argv[i + 1], nullptr, 10);
        }
        const auto named = kxtools::namedRecording(scenario, seed);
        if (!named)
            throw std::runtime_error("unknown scenario " + scenario);
        kxtools::RecordingSettings settings = *named;
        for (int i = 2; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--noise") {
                // Consumer-grade MEMS figures and small constant biases.
                settings.imuErrors.accelerometerNoiseDensity = 2e-3;
                settings.imuErrors.gyroscopeNoiseDensity = 2e-4;
                settings.imuErrors.accelerometerBias = Eigen::Vector3d(0.02, -0.015, 0.01);
                settings.imuErrors.gyroscopeBias = Eigen::Vector3d(0.001, -0.0008, 0.0005);
                settings.gps.noiseM = 1.0;
                continue;
            }
            if (i + 1 >= argc)
                throw std::runtime_error("missing value for " + option);
            const char* value = argv[++i];
            if (option == "--seed" || option == "--scenario")
                continue;
            else if (option == "--duration")
                settings.durationS = number(value, option);
            else if (option == "--imu-rate")
                settings.imuRateHz = static_cast<std::uint32_t>(number(value, option));
            else if (option == "--fps")
                settings.frameRateHz = number(value, option);
            else if (option == "--gps-rate")
                settings.gps.rateHz = number(value, option);
            else if (option == "--packet-type")
                settings.packetType = static_cast<std::uint8_t>(number(value, option));
            else if (option == "--rest")
                settings.trajectory.restS = number(value, option);
            else if (option == "--calibration")
                settings.calibrationFile = value;
            else if (option == "--lens")
                settings.lensModel = static_cast<int>(number(value, option));
            else if (option == "--time-shift")
                settings.timeShiftS = number(value, option);
            else if (option == "--gravity")
                settings.gravity = number(value, option);
            else if (option == "--exposure")
                settings.exposureUs = static_cast<std::uint32_t>(number(value, option));
            else if (option == "--gyro-noise")
                settings.imuErrors.gyroscopeNoiseDensity = number(value, option);
            else if (option == "--accel-noise")
                settings.imuErrors.accelerometerNoiseDensity = number(value, option);
            else if (option == "--gyro-bias")
                settings.imuErrors.gyroscopeBias = triple(value, option);
            else if (option == "--accel-bias")
                settings.imuErrors.accelerometerBias = triple(value, option);
            else if (option == "--image-noise")
                settings.imageNoiseSigma = number(value, option);
            else if (option == "--fiducials")
                settings.fiducials = static_cast<int>(number(value, option));
            else if (option == "--gps-noise")
                settings.gps.noiseM = number(value, option);
            else if (option == "--still")
                std::tie(settings.still.startS, settings.still.durationS) = span(value, option);
            else if (option == "--dark")
                std::tie(settings.darkStartS, settings.darkDurationS) = span(value, option);
            else if (option == "--hide-fiducials") {
                const std::string text = value;
                const auto comma = text.find(',');
                if (comma == std::string::npos)
                    throw std::runtime_error("bad value for " + option + " (from,until): " + text);
                settings.hideFiducialsFromS = number(text.substr(0, comma).c_str(), option);
                settings.hideFiducialsUntilS = number(text.substr(comma + 1).c_str(), option);
            } else
                throw std::runtime_error("unknown option " + option);
        }
        const auto summary = kxtools::generateRecording(argv[1], settings);
        std::printf("%s: %llu IMU, %llu image and %llu GPS records, ticks %u to %u\n", argv[1],
                    static_cast<unsigned long long>(summary.imuRecords),
                    static_cast<unsigned long long>(summary.imageRecords),
                    static_cast<unsigned long long>(summary.gpsRecords), summary.firstTick, summary.lastTick);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kxgen: %s\n", e.what());
        usage();
        return 1;
    }
}
