// "kxHub.info" loader on an arbitrary file, the start-up check (which the
// program runs only on a file that loaded), then every built-in key read
// with every value type, plain and for tracker 1 (every index takes the
// same path).
#include "config/ConfigDefaults.h"
#include "config/ConfigStore.h"
#include "config/SettingsCheck.h"

#include "FuzzSupport.h"

namespace {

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
