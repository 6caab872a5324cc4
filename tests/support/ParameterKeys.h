#pragma once
// Every key a parameter registry reads, with its type and current value, for
// golden dumps and for comparing a parameter file with the registry.
// Sub-handler keys carry the sub-handler's name and "."; a key bound to
// several variables appears once, with the value of the variable at the
// lowest address.
#include "filter/PropertyHandler.h"

#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace kxtest {

struct ParameterKey {
    std::string type;   // "bool", "int", "double", "string"
    std::string value;  // as the stream writes it, doubles with 17 significant digits
};

namespace detail {
template <typename T>
void collectKeys(const kf::Register<T>& reg, const std::string& type, const std::string& prefix,
                 std::map<std::string, ParameterKey>& out)
{
    for (const auto& [variable, key] : reg.entries) {
        if (out.count(prefix + key))
            continue;
        std::ostringstream value;
        value.precision(17);
        value << std::boolalpha << *variable;
        out[prefix + key] = ParameterKey{type, value.str()};
    }
}
} // namespace detail

inline void collectParameterKeys(const kf::PropertyHandler& handler, const std::string& prefix,
                                 std::map<std::string, ParameterKey>& out)
{
    detail::collectKeys(handler.boolRegister, "bool", prefix, out);
    detail::collectKeys(handler.intRegister, "int", prefix, out);
    detail::collectKeys(handler.doubleRegister, "double", prefix, out);
    detail::collectKeys(handler.stringRegister, "string", prefix, out);
    for (const auto& [name, sub] : handler.subHandlers)
        if (sub)
            collectParameterKeys(*sub, prefix + name + ".", out);
}

inline std::map<std::string, ParameterKey> parameterKeys(const kf::PropertyHandler& handler)
{
    std::map<std::string, ParameterKey> keys;
    collectParameterKeys(handler, "", keys);
    return keys;
}

// One line per key: "key type value".
inline std::string dumpParameterKeys(const kf::PropertyHandler& handler)
{
    std::string text;
    for (const auto& [key, entry] : parameterKeys(handler))
        text += key + " " + entry.type + " " + entry.value + "\n";
    return text;
}

} // namespace kxtest
