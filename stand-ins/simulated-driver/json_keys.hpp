// The one check of a JSON object's keys, for the scenario and the bench
// file alike; each says what is wrong in its own words.
#ifndef HALVO_SIM_JSON_KEYS_HPP
#define HALVO_SIM_JSON_KEYS_HPP

#include <algorithm>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace halvo_sim {

struct KeyFault {
    enum class Kind { None, Unknown, Missing };
    Kind kind = Kind::None;
    std::string key;
};

// The first key of `object` that is neither required nor optional, else the
// first required one it lacks.
inline KeyFault checkKeys(const nlohmann::json &object,
                          std::initializer_list<const char *> required,
                          std::initializer_list<const char *> optional = {})
{
    const auto named = [](std::initializer_list<const char *> names, const std::string &key) {
        return std::any_of(names.begin(), names.end(), [&](const char *k) { return key == k; });
    };
    for (const auto &item : object.items()) {
        // cppcheck-suppress useStlAlgorithm ; items() gives proxies, not the values
        if (!named(required, item.key()) && !named(optional, item.key())) {
            return {KeyFault::Kind::Unknown, item.key()};
        }
    }
    const auto missing = std::find_if(required.begin(), required.end(),
                                      [&object](const char *k) { return !object.contains(k); });
    if (missing != required.end()) {
        return {KeyFault::Kind::Missing, *missing};
    }
    return {};
}

}  // namespace halvo_sim

#endif
