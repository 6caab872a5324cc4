// "kxHub.info" loader on an arbitrary file, the start-up check (which the
// program runs only on a file that loaded), then every built-in key read
// with every value type, plain and for tracker 1 (every index takes the
// same path). The INFO reader is held to Boost's read_info, which defines
// the format: the same tree or the same error for the same text.
#include "config/ConfigDefaults.h"
#include "config/ConfigStore.h"
#include "config/InfoFile.h"
#include "config/SettingsCheck.h"

#include "FuzzSupport.h"

#include <boost/property_tree/info_parser.hpp>

#include <cstdlib>
#include <sstream>

namespace {

namespace pt = boost::property_tree;

// The tree, or the error's text; a refused encoding passes.
template <typename Read>
std::pair<pt::ptree, std::string> outcome(Read read)
{
    std::pair<pt::ptree, std::string> out;
    try {
        out.first = read();
    } catch (const infofile::EncodingError&) {
        throw;
    } catch (const pt::info_parser_error& e) {
        out.second = e.what();
    }
    return out;
}

// Boost reads the text without a UTF-8 mark; UTF-16 has no counterpart.
void compareWithReadInfo(const std::string& text)
{
    const std::string mark = "\xEF\xBB\xBF";
    std::istringstream ours(text);
    std::istringstream theirs(text.compare(0, mark.size(), mark) == 0 ? text.substr(mark.size()) : text);
    try {
        const auto read = outcome([&] { return infofile::toTree(infofile::read(ours, {})); });
        const auto expected = outcome([&] {
            pt::ptree tree;
            pt::read_info(theirs, tree);
            return tree;
        });
        if (read.second != expected.second || !(read.first == expected.first))
            std::abort();
    } catch (const infofile::EncodingError&) {
    }
}

template <typename T>
void readAll()
{
    ConfigStore& store = ConfigStore::instance();
    for (const ConfigDefault& entry : configDefaults) {
        for (int index : {-1, 0})
            static_cast<void>(store.get<T>(entry.key, index));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    compareWithReadInfo(std::string(reinterpret_cast<const char*>(data), size));
    kxfuzz::writeFile("kxHub.info", data, size);
    ConfigStore& store = ConfigStore::instance();
    store.load(kxfuzz::scratchDir());
    static_cast<void>(checkSettingsFile(kxfuzz::scratchDir()));
    static_cast<void>(store.lastMessage());
    readAll<std::int32_t>();
    readAll<std::uint32_t>();
    readAll<std::uint8_t>();
    readAll<std::uint16_t>();
    readAll<float>();
    readAll<double>();
    readAll<bool>();
    readAll<std::string>();
    return 0;
}
