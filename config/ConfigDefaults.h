#pragma once
// The built-in default of every setting the program knows, as text, in the
// order ConfigStore inserts them, with how the program reads it. A key
// missing here and in "kxHub.info" cannot be read.
#include <array>
#include <cstdint>

// The types a setting is read as (conversion rules in ConfigStore).
enum class SettingType : std::uint8_t {
    None,     // no (second) type
    NotRead,  // known, accepted in the file, read by nothing
    Int,      // 32-bit signed
    Unsigned, // 32-bit unsigned
    UInt8,    // read as 16-bit unsigned, low 8 bits kept
    UInt16,
    Float,
    Double,
    Bool,     // "0" or "1"
    Text,
};

// Plain settings are read as written ("General.verbosity"); per-tracker ones
// from a "Master" or "S1".."S4" block of their section.
enum class SettingForm : std::uint8_t { Plain, Tracker };

struct ConfigDefault {
    const char* key;
    const char* text;
    SettingForm form;
    SettingType type;
    SettingType alsoReadAs = SettingType::None; // a second reader's type
};

inline constexpr std::array<ConfigDefault, 53> configDefaults = [] {
    using enum SettingForm;
    using enum SettingType;
    return std::array<ConfigDefault, 53>{{
        // General
        {"Version", "0", Plain, Double},
        {"General.appMode", "1", Plain, Unsigned},
        {"General.numSensors", "4", Plain, Unsigned},
        {"General.verbosity", "0", Plain, Int},
        {"General.trkMode", "3", Tracker, Unsigned, UInt8},
        {"General.sensorType", "2", Tracker, Unsigned},
        {"General.initState", "1", Tracker, Bool},
        {"General.logData", "0", Tracker, Bool},
        // Communication
        {"Communication.serialPort", "auto", Tracker, Text},
        {"Communication.imgTx", "0", Tracker, Bool},
        {"Communication.imgTxMode", "1", Tracker, NotRead},
        {"Communication.tcpPort", "51717", Tracker, Unsigned},
        {"Communication.inputPort", "9004", Tracker, UInt16},
        {"Communication.udpMeta", "localhost:9001", Tracker, Text},
        {"Communication.udpCore", "localhost:9002", Tracker, Text},
        {"Communication.udpNft", "localhost:9007", Tracker, Text},
        {"Communication.udpImg", "localhost:9003", Tracker, Text},
        {"Communication.udpNav", "localhost:9005", Tracker, NotRead},
        // Kavelo
        {"Kavelo.omDataDiv", "5", Tracker, UInt8},
        {"Kavelo.frameInterval", "50000", Tracker, Unsigned},
        {"Kavelo.manualExposure", "3500", Tracker, Unsigned},
        {"Kavelo.autoExposure", "1", Tracker, Bool},
        {"Kavelo.autoExposureMin", "100", Tracker, Unsigned},
        {"Kavelo.autoExposureMax", "10000", Tracker, Unsigned},
        {"Kavelo.autoExposureLum", "1280", Tracker, UInt16},
        {"Kavelo.illuminator", "1", Tracker, Bool},
        // ImgProc
        {"ImgProc.whiteCenterEyes", "1", Tracker, Bool},
        {"ImgProc.filterFidMod", "1", Tracker, UInt16},
        {"ImgProc.imProcDiv", "1", Tracker, UInt8},
        {"ImgProc.undistort", "1", Tracker, Bool},
        // VINS
        {"VINS.outImgType", "1", Tracker, Unsigned, UInt8},
        {"VINS.gpsAccuracy", "3", Tracker, Float},
        {"VINS.frontUpdate", "1", Tracker, Bool},
        {"VINS.maxPraGDOP", "5", Tracker, Double},
        {"VINS.maxPraFitErr", "0.003", Tracker, Double},
        {"VINS.printTiming", "0", Tracker, Bool},
        // FusionCore
        {"FusionCore.ahDataPath", "Null", Tracker, NotRead},
        {"FusionCore.ahStopCriteriaTau", "0.01", Tracker, Double},
        {"FusionCore.loseLockDelayMotion", "3.0", Tracker, Double},
        {"FusionCore.loseLockDelayFixed", "0.75", Tracker, Double},
        {"FusionCore.maxPraError", "0.50", Tracker, Double},
        {"FusionCore.isPlatformAHRS", "false", Tracker, UInt8},
        {"FusionCore.profile", "8", Tracker, Int},
        {"FusionCore.enhancement", "0", Tracker, Double},
        {"FusionCore.AhStopCriteria.roll", "0.005", Tracker, Double},
        {"FusionCore.AhStopCriteria.pitch", "0.005", Tracker, Double},
        {"FusionCore.AhStopCriteria.yaw", "0.005", Tracker, Double},
        {"FusionCore.AhExcessiveDriftCriteria.jump", "0.06", Tracker, Double},
        {"FusionCore.AhExcessiveDriftCriteria.drift", "0.03", Tracker, Double},
        {"FusionCore.OdopThreshold.state1", "5", Tracker, Double},
        {"FusionCore.OdopThreshold.state2", "5", Tracker, Double},
        {"FusionCore.OdopThreshold.state3", "15", Tracker, Double},
        {"FusionCore.OdopThreshold.state4", "15", Tracker, Double},
    }};
}();
