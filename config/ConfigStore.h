#pragma once
// The one process-wide store of settings: built-in defaults plus the values
// loaded from "kxHub.info", read by dotted key and optional tracker index.
// Every operation except load takes storeMutex, so any thread may read and
// write at any time; load runs once on the main thread before others exist.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/property_tree/ptree_fwd.hpp>

// Tracking modes of a Kavelo tracker ("General.trkMode").
enum class TrackingMode : int {
    Fiducials3Dof = 1,
    Fiducials6Dof = 2,
    NftFiducials = 3,
    NftGps = 4,
    NftGpsFiducials = 5,
};

// Relative paths, resolved against the working directory by their users.
const char* configFilePath(); // "kxHub.info"
const char* filterFilePath(); // "filter.info"
const char* logFolderPath();  // "logs"

class ConfigStore {
public:
    static ConfigStore& instance();

    // Reads "kxHub.info" from workingDir (the current directory when empty).
    // True when the file was read and holds "Version" 2.08.
    bool load(const std::filesystem::path& workingDir = {});
    std::string lastMessage();

    // Typed read: index < 0 reads the plain key; index n reads the "S<n+1>"
    // form, then the "Master" form. Falls back to the built-in default (and
    // records a message when no form was found). A key without a default
    // that is not loaded either throws std::out_of_range.
    // T: int32_t, uint32_t, uint8_t, uint16_t, float, double, bool, std::string.
    template <typename T>
    T get(const std::string& key, int index = -1);

    // Whether text converts to T by the rules of a typed read (T as for get).
    template <typename T>
    static bool convert(const std::string& text, T& value);

    // Plain writes need the plain key loaded; tracker writes need the
    // "Master" form loaded and then write the "S<n+1>" form.
    bool set(const std::string& key, std::int32_t value, int index = -1);
    bool set(const std::string& key, bool value, int index = -1);
    bool set(const std::string& key, std::uint8_t value, int index = -1);
    bool set(const std::string& key, std::uint16_t value, int index = -1);
    bool setTrackingModeValue(const std::string& key, TrackingMode mode, int index = -1);

    // "General.trkMode", 0 -> "General.S1.trkMode"; "Version", 0 -> "S1.Version".
    static std::string sensorKey(const std::string& key, int index);
    // "General.trkMode" -> "General.Master.trkMode".
    static std::string masterKey(const std::string& key);

    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

private:
    ConfigStore();
    void setDefaults();
    void addTree(std::string prefix, const boost::property_tree::ptree& node);
    bool setText(const std::string& key, const std::string& text, int index);
    // Caller holds storeMutex.
    const std::string* findValue(const std::string& key, int index) const;
    const std::string* findTrackerValue(const std::string& trackerForm, const std::string& sharedForm) const;

    std::mutex storeMutex; // guards everything below
    std::string message;
    std::unordered_map<std::string, std::string> defaults;
    std::unordered_map<std::string, std::string> values;
};
