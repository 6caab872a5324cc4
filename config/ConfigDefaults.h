#pragma once
// The built-in default of every setting the program reads, as text, in the
// order ConfigStore inserts them. A key missing here and in "kxHub.info"
// cannot be read.
#include <array>

struct ConfigDefault {
    const char* key;
    const char* text;
};

inline constexpr std::array<ConfigDefault, 53> configDefaults{{
    // General
    {"Version", "0"},
    {"General.appMode", "1"},
    {"General.numSensors", "4"},
    {"General.verbosity", "0"},
    {"General.trkMode", "3"},
    {"General.sensorType", "2"},
    {"General.initState", "1"},
    {"General.logData", "0"},
    // Communication
    {"Communication.serialPort", "auto"},
    {"Communication.imgTx", "0"},
    {"Communication.imgTxMode", "1"},
    {"Communication.tcpPort", "51717"},
    {"Communication.inputPort", "9004"},
    {"Communication.udpMeta", "localhost:9001"},
    {"Communication.udpCore", "localhost:9002"},
    {"Communication.udpNft", "localhost:9007"},
    {"Communication.udpImg", "localhost:9003"},
    {"Communication.udpNav", "localhost:9005"},
    // Kavelo
    {"Kavelo.omDataDiv", "5"},
    {"Kavelo.frameInterval", "50000"},
    {"Kavelo.manualExposure", "3500"},
    {"Kavelo.autoExposure", "1"},
    {"Kavelo.autoExposureMin", "100"},
    {"Kavelo.autoExposureMax", "10000"},
    {"Kavelo.autoExposureLum", "1280"},
    {"Kavelo.illuminator", "1"},
    // ImgProc
    {"ImgProc.whiteCenterEyes", "1"},
    {"ImgProc.filterFidMod", "1"},
    {"ImgProc.imProcDiv", "1"},
    {"ImgProc.undistort", "1"},
    // VINS
    {"VINS.outImgType", "1"},
    {"VINS.gpsAccuracy", "3"},
    {"VINS.frontUpdate", "1"},
    {"VINS.maxPraGDOP", "5"},
    {"VINS.maxPraFitErr", "0.003"},
    {"VINS.printTiming", "0"},
    // FusionCore
    {"FusionCore.ahDataPath", "Null"},
    {"FusionCore.ahStopCriteriaTau", "0.01"},
    {"FusionCore.loseLockDelayMotion", "3.0"},
    {"FusionCore.loseLockDelayFixed", "0.75"},
    {"FusionCore.maxPraError", "0.50"},
    {"FusionCore.isPlatformAHRS", "false"},
    {"FusionCore.profile", "8"},
    {"FusionCore.enhancement", "0"},
    {"FusionCore.AhStopCriteria.roll", "0.005"},
    {"FusionCore.AhStopCriteria.pitch", "0.005"},
    {"FusionCore.AhStopCriteria.yaw", "0.005"},
    {"FusionCore.AhExcessiveDriftCriteria.jump", "0.06"},
    {"FusionCore.AhExcessiveDriftCriteria.drift", "0.03"},
    {"FusionCore.OdopThreshold.state1", "5"},
    {"FusionCore.OdopThreshold.state2", "5"},
    {"FusionCore.OdopThreshold.state3", "15"},
    {"FusionCore.OdopThreshold.state4", "15"},
}};
