/*
 * Keeps settings as text in one flat map from dotted key to value, and converts that text again on
 * each typed read. load flattens the INFO tree into the map, get looks a key up there and falls
 * back to the built-in defaults, and the set overloads turn their value into text for setText.
 * Writes change only the map, so a later load discards them. Because setText accepts only keys
 * that are already declared there, load has to come before a write can succeed. storeMutex covers
 * the maps and the message and is not recursive.
 */
#include "config/ConfigStore.h"

#include "config/ConfigDefaults.h"
#include "config/InfoFile.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <sstream>

namespace {

// Compared with == in load, which works because "2.08" and "2.080" in the file both convert to the
// same double as this literal.
constexpr double requiredVersion = 2.08;

// Text to value with lexical_cast's rules: no white space, whole text used,
// a leading '-' on an unsigned type negates modulo 2^n.
template <typename T>
bool convertText(const std::string& text, T& out)
{
    return boost::conversion::try_lexical_convert(text, out);
}

// The same rules for 16 bits, through the 32-bit conversion: lexical_cast's
// own 16-bit one multiplies promoted values that overflow on texts such as
// "\xd3" "12345" (undefined behaviour, though it refuses them).
template <>
bool convertText<std::uint16_t>(const std::string& text, std::uint16_t& out)
{
    const bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
    const std::string digits = hasSign ? text.substr(1) : text;
    std::uint32_t magnitude = 0;
    // The digits test also refuses a second sign: in "+-5" the 32-bit conversion would accept the
    // remaining "-5". Empty text ends here too, so front() below has a character to look at.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        !boost::conversion::try_lexical_convert(digits, magnitude) || magnitude > 0xFFFFu)
        return false;
    // "-1" becomes 0x10000 - 1 = 65535; "-0" gives 0x10000, which the cast turns into 0.
    out = static_cast<std::uint16_t>(text.front() == '-' ? 0x10000u - magnitude : magnitude);
    return true;
}

// An 8-bit value is read as 16 bits and truncated ("300" -> 44), so a
// character type's single-character rule never applies.
template <>
bool convertText<std::uint8_t>(const std::string& text, std::uint8_t& out)
{
    std::uint16_t wide = 0;
    if (!convertText(text, wide))
        return false;
    out = static_cast<std::uint8_t>(wide & 0xFFu);
    return true;
}

template <>
bool convertText<std::string>(const std::string& text, std::string& out)
{
    out = text;
    return true;
}

// A default that does not convert reads as zero ("false" as 8 bits).
template <typename T>
T convertDefault(const std::string& text)
{
    T value{};
    if (!convertText(text, value))
        return T{};
    return value;
}

// The section goes behind the first dot only: "FusionCore.OdopThreshold.state1" with "S2" becomes
// "FusionCore.S2.OdopThreshold.state1".
std::string insertAfterFirstDot(const std::string& key, const std::string& section)
{
    const auto dot = key.find('.');
    if (dot == std::string::npos)
        return section + "." + key;
    std::string out;
    out.reserve(key.size() + section.size() + 1);
    out.append(key, 0, dot + 1).append(section).append(".").append(key, dot + 1, std::string::npos);
    return out;
}

} // namespace

const char* configFilePath()
{
    return "kxHub.info";
}

const char* filterFilePath()
{
    return "filter.info";
}

const char* logFolderPath()
{
    return "logs";
}

ConfigStore& ConfigStore::instance()
{
    static ConfigStore store;
    return store;
}

ConfigStore::ConfigStore()
{
    setDefaults();
}

void ConfigStore::setDefaults()
{
    defaults.reserve(configDefaults.size());
    for (const auto& entry : configDefaults)
        defaults.emplace(entry.key, entry.text);
}

bool ConfigStore::load(const std::filesystem::path& workingDir)
{
    const std::filesystem::path dir = workingDir.empty() ? std::filesystem::current_path() : workingDir;
    const std::filesystem::path file = dir / configFilePath();

    boost::property_tree::ptree tree;
    {
        // The lock ends with this block because get below takes the same mutex. Clearing first
        // means that after a failed read no old values remain and reads give the defaults.
        std::lock_guard lock(storeMutex);
        values.clear();
        message.clear();
        try {
            tree = infofile::readTree(file.string());
        } catch (const boost::property_tree::info_parser::info_parser_error& e) {
            message = e.what();
            return false;
        }
        addTree({}, tree);
    }

    // A file without "Version" reads as the default "0" and fails here; the "not found" message
    // get records is then replaced below. On a mismatch the loaded values stay in place.
    if (get<double>("Version", -1) == requiredVersion)
        return true;

    char text[64];
    std::snprintf(text, sizeof text, "Version %f required", requiredVersion);
    std::lock_guard lock(storeMutex);
    message = text;
    return false;
}

// Recurses with the path so far: "General { S1 { trkMode 4 } }" stores "4" under
// "General.S1.trkMode". A key with neither value nor children leaves no entry, as if the file did
// not name it.
void ConfigStore::addTree(std::string prefix, const boost::property_tree::ptree& node)
{
    if (!prefix.empty())
        prefix += ".";
    for (const auto& [name, child] : node) {
        std::string key = prefix + name;
        // A node with its own value contributes only that value; the first
        // occurrence of a key wins.
        if (!child.data().empty())
            values.emplace(std::move(key), child.data());
        else
            addTree(std::move(key), child);
    }
}

std::string ConfigStore::lastMessage()
{
    std::lock_guard lock(storeMutex);
    return message;
}

std::string ConfigStore::sensorKey(const std::string& key, int index)
{
    return insertAfterFirstDot(key, "S" + std::to_string(index + 1));
}

std::string ConfigStore::masterKey(const std::string& key)
{
    return insertAfterFirstDot(key, "Master");
}

// The result points into values, so it may be used only while storeMutex is held; get finishes its
// conversion before releasing the lock.
const std::string* ConfigStore::findValue(const std::string& key, int index) const
{
    if (index < 0) {
        const auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
    return findTrackerValue(sensorKey(key, index), masterKey(key));
}

const std::string* ConfigStore::findTrackerValue(const std::string& trackerForm, const std::string& sharedForm) const
{
    // Per-tracker reads never look at the plain key.
    auto it = values.find(trackerForm);
    // The tracker's own value wins over the shared one: for "General.trkMode" and index 1,
    // "General.S2.trkMode" is tried before "General.Master.trkMode".
    if (it != values.end())
        return &it->second;
    it = values.find(sharedForm);
    return it == values.end() ? nullptr : &it->second;
}

template <typename T>
T ConfigStore::get(const std::string& key, int index)
{
    // The derived keys are built before locking to keep the critical section short.
    std::string trackerForm, sharedForm;
    if (index >= 0) {
        trackerForm = sensorKey(key, index);
        sharedForm = masterKey(key);
    }
    std::lock_guard lock(storeMutex);
    const std::string* text = index < 0 ? findValue(key, index) : findTrackerValue(trackerForm, sharedForm);
    if (text) {
        T value{};
        if (convertText(*text, value))
            return value;
        // Loaded text that does not convert falls back without a message: "high" for
        // "General.verbosity" reads as 0, from the default "0". A key without a default throws
        // here as well.
        return convertDefault<T>(defaults.at(key));
    }
    // Looked up before the message is written, so an unknown key throws std::out_of_range and
    // leaves the previous message alone.
    const std::string& fallback = defaults.at(key);
    message = key + " not found. Using default (" + fallback + ")";
    return convertDefault<T>(fallback);
}

template <typename T>
bool ConfigStore::convert(const std::string& text, T& value)
{
    return convertText(text, value);
}

// The template bodies are visible only in this source file, so a type used elsewhere needs its
// instantiation here or the program does not link.
template std::int32_t ConfigStore::get<std::int32_t>(const std::string&, int);
template std::uint32_t ConfigStore::get<std::uint32_t>(const std::string&, int);
template std::uint8_t ConfigStore::get<std::uint8_t>(const std::string&, int);
template std::uint16_t ConfigStore::get<std::uint16_t>(const std::string&, int);
template float ConfigStore::get<float>(const std::string&, int);
template double ConfigStore::get<double>(const std::string&, int);
template bool ConfigStore::get<bool>(const std::string&, int);
template std::string ConfigStore::get<std::string>(const std::string&, int);
template bool ConfigStore::convert<std::int32_t>(const std::string&, std::int32_t&);
template bool ConfigStore::convert<std::uint32_t>(const std::string&, std::uint32_t&);
template bool ConfigStore::convert<std::uint8_t>(const std::string&, std::uint8_t&);
template bool ConfigStore::convert<std::uint16_t>(const std::string&, std::uint16_t&);
template bool ConfigStore::convert<float>(const std::string&, float&);
template bool ConfigStore::convert<double>(const std::string&, double&);
template bool ConfigStore::convert<bool>(const std::string&, bool&);

bool ConfigStore::setText(const std::string& key, const std::string& text, int index)
{
    // Caller holds storeMutex.
    if (index < 0) {
        // Having a default is not enough for a write: a plain key absent from the file can be read
        // but not set.
        const auto it = values.find(key);
        if (it == values.end()) {
            message = "Failed to set " + key + ": Key not found";
            return false;
        }
        it->second = text;
        return true;
    }
    // A tracker may only override a setting the file declares for all trackers.
    if (values.find(masterKey(key)) == values.end()) {
        message = "Failed to set " + key + ": Key not found";
        return false;
    }
    // Creates the tracker's entry or overwrites it. Setting "Kavelo.illuminator" for index 0
    // writes "Kavelo.S1.illuminator", and trackers without an entry of their own keep reading the
    // "Master" value.
    values[sensorKey(key, index)] = text;
    return true;
}

bool ConfigStore::set(const std::string& key, std::int32_t value, int index)
{
    std::lock_guard lock(storeMutex);
    return setText(key, std::to_string(value), index);
}

bool ConfigStore::set(const std::string& key, bool value, int index)
{
    std::lock_guard lock(storeMutex);
    // Stored as a digit because the typed read of a bool takes "0" or "1", not words.
    return setText(key, value ? "1" : "0", index);
}

bool ConfigStore::set(const std::string& key, std::uint8_t value, int index)
{
    std::lock_guard lock(storeMutex);
    return setText(key, std::to_string(static_cast<unsigned>(value)), index);
}

bool ConfigStore::set(const std::string& key, std::uint16_t value, int index)
{
    std::lock_guard lock(storeMutex);
    return setText(key, std::to_string(static_cast<unsigned>(value)), index);
}

bool ConfigStore::setTrackingModeValue(const std::string& key, TrackingMode mode, int index)
{
    std::lock_guard lock(storeMutex);
    std::ostringstream text;
    // Stored as the enumerator's number, NftGps as "4", so that the integer reads of the mode can
    // convert it.
    text << static_cast<int>(mode);
    if (!text) {
        message = "Failed to set " + (index < 0 ? key : sensorKey(key, index)) + ": bad type conversion";
        return false;
    }
    return setText(key, text.str(), index);
}
