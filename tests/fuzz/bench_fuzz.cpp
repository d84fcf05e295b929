// Any text as the bench file, as another process may leave it half written:
// it is read as the bench it says, which writes back as the same, or it is refused
// as corrupt with a message.  Anything else is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench.hpp"

namespace {

void check(bool holds)
{
    if (!holds) std::abort();
}

// Every number as a double: json's own == casts an unsigned to a signed one,
// and would take 18446744073709551615 for -1.
nlohmann::json byValue(nlohmann::json root)
{
    std::vector<nlohmann::json *> open{&root};
    while (!open.empty()) {
        nlohmann::json *value = open.back();
        open.pop_back();
        if (value->is_number()) {
            *value = value->get<double>();
        } else if (value->is_structured()) {
            // cppcheck-suppress useStlAlgorithm ; items() gives proxies, not the values
            for (auto &item : value->items()) open.push_back(&item.value());
        }
    }
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    namespace bench = halvo_sim::bench;
    const std::string text(reinterpret_cast<const char *>(data), size);
    bench::State state;
    try {
        state = bench::parse(text);
    } catch (const bench::Error &e) {
        check(e.what()[0] != '\0');
        return 0;
    }
    check(state.plugs.size() == bench::kDevices.size());
    for (const auto &[channel, amperes] : state.constants) {
        check(bench::parseInput(channel).has_value() && std::isfinite(amperes));
    }
    for (const bench::Fault &fault : state.faults) {
        check(fault.status < 0 && fault.times >= 1);
    }
    check(state.plugLog.size() <= bench::kPlugLogKept &&
          state.plugLog.size() <= state.lastPlugChange);
    // What halvo-sim writes of it reads back as the same bench, and says what
    // the file said: no value was read as another.
    const std::string written = bench::toText(state);
    check(bench::parse(written) == state);
    // A file without plug changes is written with none.
    nlohmann::json read = nlohmann::json::parse(text);
    if (!read.contains("plugChanges")) {
        read["plugChanges"] = {{"last", 0}, {"kept", nlohmann::json::array()}};
    }
    check(byValue(nlohmann::json::parse(written)) == byValue(read));
    return 0;
}
