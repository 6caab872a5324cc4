/*
 * Reads "kxHub.info" again as nodes with their places and returns one line of text for each entry
 * the program would ignore, replace by a default or find unusable. KnownPaths expands the table of
 * defaults into the full paths the file may use. Checker walks the nodes against it, using
 * ConfigStore::convert so that its verdicts agree with the store's typed reads. Findings are
 * collected under each node's order and come out in file order, whatever order they were found in.
 */
#include "config/SettingsCheck.h"

#include "config/ConfigDefaults.h"
#include "config/ConfigStore.h"
#include "config/InfoFile.h"

#include <map>
#include <set>

namespace {

// Completes the "not ..." part of a report. The default covers types that converts accepts with
// any text.
const char* typeName(SettingType type)
{
    switch (type) {
    case SettingType::Int: return "an integer";
    case SettingType::Unsigned: return "an unsigned integer";
    case SettingType::UInt8: return "an 8-bit unsigned integer";
    case SettingType::UInt16: return "a 16-bit unsigned integer";
    case SettingType::Float:
    case SettingType::Double: return "a number";
    case SettingType::Bool: return "0 or 1";
    default: return "text";
    }
}

// The argument of reads only selects the type and receives the discarded result. Text, NotRead and
// None accept anything, so an entry without a second type passes that check.
bool converts(SettingType type, const std::string& text)
{
    const auto reads = [&](auto value) { return ConfigStore::convert(text, value); };
    switch (type) {
    case SettingType::Int: return reads(std::int32_t{});
    case SettingType::Unsigned: return reads(std::uint32_t{});
    case SettingType::UInt8: return reads(std::uint8_t{});
    case SettingType::UInt16: return reads(std::uint16_t{});
    case SettingType::Float: return reads(float{});
    case SettingType::Double: return reads(double{});
    case SettingType::Bool: return reads(bool{});
    default: return true;
    }
}

// The output streams' addresses, "host:port".
bool isStreamAddress(const std::string& key)
{
    return key == "Communication.udpMeta" || key == "Communication.udpCore" || key == "Communication.udpNft"
        || key == "Communication.udpImg";
}

// Split as the stream splits it: the host ends at the first colon after any
// leading ones, the port at the end or a line feed. A stream without a port
// still opens, on port 0, and nothing it sends arrives anywhere.
bool hasPort(const std::string& address)
{
    // "localhost:9001" has its colon at 9 and a character after it, so it passes. "localhost:"
    // does not, nor does ":9001", where the leading colon is skipped and no other follows.
    const std::size_t hostStart = address.find_first_not_of(':');
    if (hostStart == std::string::npos)
        return false;
    const std::size_t colon = address.find(':', hostStart);
    return colon != std::string::npos && colon + 1 < address.size() && address[colon + 1] != '\n';
}

// Has to build the same paths as ConfigStore's sensorKey and masterKey. Without a dot, npos + 1
// wraps to 0 and the section goes in front: "Version" with "S1" gives "S1.Version".
std::string withSubSection(const std::string& key, const std::string& sub)
{
    const auto dot = key.find('.');
    return key.substr(0, dot + 1) + sub + "." + key.substr(dot + 1);
}

const std::vector<std::string>& trackerSubSections()
{
    static const std::vector<std::string> subs{"Master", "S1", "S2", "S3", "S4"};
    return subs;
}

// Every path that names a setting in the file, and every section on the way.
class KnownPaths {
public:
    // A per-tracker setting is entered under its five sub-sections but not under its plain key, so
    // the plain form counts as unknown and gets a hint.
    KnownPaths()
    {
        for (const ConfigDefault& entry : configDefaults) {
            if (entry.form == SettingForm::Plain) {
                add(entry.key, entry);
                continue;
            }
            for (const std::string& sub : trackerSubSections())
                add(withSubSection(entry.key, sub), entry);
        }
    }

    const ConfigDefault* setting(const std::string& path) const
    {
        const auto it = settings.find(path);
        return it == settings.end() ? nullptr : it->second;
    }
    bool section(const std::string& path) const { return sections.count(path) != 0; }

    // Where an unknown path is a known setting in the other form, how to write it.
    std::string hint(const std::string& path) const
    {
        // "General.trkMode" is pointed to General.Master and General.S1 to General.S4, and
        // "General.S1.verbosity" to "General.verbosity". Keys without a dot get no hint for their
        // tracker form.
        for (const ConfigDefault& entry : configDefaults) {
            if (entry.form == SettingForm::Tracker && path == entry.key) {
                const std::string section = path.substr(0, path.find('.'));
                return ": read per tracker, in " + section + ".Master or " + section + ".S1 to " + section + ".S4";
            }
            if (entry.form == SettingForm::Plain && std::string(entry.key).find('.') != std::string::npos) {
                for (const std::string& sub : trackerSubSections()) {
                    if (path == withSubSection(entry.key, sub))
                        return std::string(": read only as ") + entry.key;
                }
            }
        }
        return {};
    }

private:
    void add(const std::string& path, const ConfigDefault& entry)
    {
        settings.emplace(path, &entry);
        // Each prefix that ends before a dot is a section: "FusionCore.S1.OdopThreshold.state1"
        // adds "FusionCore", "FusionCore.S1" and "FusionCore.S1.OdopThreshold".
        for (auto dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1))
            sections.insert(path.substr(0, dot));
    }

    std::map<std::string, const ConfigDefault*> settings;
    std::set<std::string> sections;
};

class Checker {
public:
    std::vector<std::string> run(const infofile::Node& root)
    {
        // The whole tree is visited before empty values are judged, because a usable value for the
        // same path may come later in the file.
        visit(root, {});
        // An empty value reads as missing only when no other entry gave one.
        for (const auto& [path, node] : emptyValues) {
            if (!valueLines.count(path))
                report(*node, "Invalid " + path + " (): no value. Using default (" + known.setting(path)->text + ")");
        }
        // The texts are moved out of found, so a Checker serves for one run.
        std::vector<std::string> lines;
        for (auto& [order, text] : found)
            lines.push_back(std::move(text));
        return lines;
    }

private:
    void visit(const infofile::Node& node, const std::string& prefix)
    {
        // Follows ConfigStore::addTree: a node with data counts as a value and its children are
        // not visited. An empty known setting is set aside for run; an unknown section is reported
        // once, without its contents.
        for (const infofile::Node& child : node.children) {
            const std::string path = prefix.empty() ? child.name : prefix + "." + child.name;
            if (!child.data.empty())
                checkValue(child, path);
            else if (known.setting(path) && child.children.empty())
                emptyValues.emplace_back(path, &child);
            else if (known.section(path))
                visit(child, path);
            else if (child.children.empty())
                report(child, "Unknown setting " + path + known.hint(path));
            else
                report(child, "Unknown section " + path);
        }
    }

    void checkValue(const infofile::Node& node, const std::string& path)
    {
        const ConfigDefault* setting = known.setting(path);
        if (!setting) {
            report(node, "Unknown setting " + path + known.hint(path));
            return;
        }
        // The first value for a path is the one the store keeps. A later one is reported as a
        // duplicate and not checked further, since it is not read.
        const auto [first, inserted] = valueLines.emplace(path, &node);
        if (!inserted) {
            report(node, "Duplicate setting " + path + ": the value in " + place(*first->second) + " is used");
            return;
        }
        // The load has already refused any other version.
        if (std::string(setting->key) == "Version")
            return;
        // The value must suit both readers. "70000" for General.trkMode passes as 32-bit unsigned
        // but fails as 8-bit, whose conversion goes through 16 bits. The first type that fails
        // ends the check, so a value gets one such report.
        for (const SettingType type : {setting->type, setting->alsoReadAs}) {
            if (converts(type, node.data))
                continue;
            report(node, "Invalid " + path + " (" + node.data + "): not " + typeName(type) + ". Using default (" +
                             setting->text + ")");
            return;
        }
        std::uint32_t mode = 0;
        // The range test also catches negative text: "-1" converts to 4294967295, which is above
        // 5.
        if (std::string(setting->key) == "General.trkMode" && ConfigStore::convert(node.data, mode)) {
            if (mode < 1 || mode > 5)
                report(node, "Invalid " + path + " (" + node.data + "): tracking modes are 1 to 5");
        }
        // setting->key is the table's plain key, so this one test covers the address in every
        // sub-section.
        if (isStreamAddress(setting->key) && !hasPort(node.data))
            report(node, "Invalid " + path + " (" + node.data + "): no port");
    }

    static std::string place(const infofile::Node& node)
    {
        return "line " + std::to_string(node.line) + (node.file == configFilePath() ? "" : " of " + node.file);
    }

    void report(const infofile::Node& node, const std::string& text)
    {
        found.emplace(node.order, node.file + "(" + std::to_string(node.line) + "): " + text);
    }

    KnownPaths known;
    // The node pointers here and in emptyValues refer to the tree given to run, which must outlive
    // the check.
    std::map<std::string, const infofile::Node*> valueLines;
    std::vector<std::pair<std::string, const infofile::Node*>> emptyValues;
    std::multimap<std::size_t, std::string> found;
};

} // namespace

std::vector<std::string> checkSettingsFile(const std::filesystem::path& workingDir)
{
    const std::filesystem::path dir = workingDir.empty() ? std::filesystem::current_path() : workingDir;
    // The store's own reader, so the nodes checked are the ones it loaded.
    infofile::Node root;
    try {
        // Opened by its full path but named by the bare file name, which keeps the directory out
        // of the reports and lets place recognise the main file.
        root = infofile::read((dir / configFilePath()).string(), configFilePath());
    } catch (const boost::property_tree::info_parser::info_parser_error&) {
        // A file that cannot be read or parsed gives no findings; ConfigStore::load keeps the
        // error text for that case in its message.
        return {};
    }
    return Checker().run(root);
}
