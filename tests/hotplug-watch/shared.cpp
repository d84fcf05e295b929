/*
 * Builds both sides of a hotplug-watch test: the expected output, by passing the "\n"-ended lines
 * through the current platform's text(), and the scenario, as JSON pieces that watch() serialises
 * into the launch options.
 */
#include "shared.hpp"

namespace hotplug_watch_test {

std::string text(const std::string &lines)
{
    return halvo_test::Platform::current().text(lines);
}

std::string startLine()
{
    return text(halvo_expected::hotplug_watch::kStartLine);
}

std::string onlineLine(const std::string &name)
{
    return text(halvo_expected::hotplug_watch::onlineLine(name));
}

std::string offlineLine(const std::string &name)
{
    return text(halvo_expected::hotplug_watch::offlineLine(name));
}

std::string summaryLine(long online, long offline)
{
    return text(halvo_expected::hotplug_watch::summaryLine(online, offline));
}

json event(const json &device, int32_t code)
{
    return {{"device", device}, {"event", code}};
}

json eventHex(const std::string &name, int32_t code)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, because a plain char may be signed and a byte from 0x80 up would then give a
    // negative index. 0xff becomes "ff", 0x0a becomes "0a".
    for (unsigned char c : name) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return {{"deviceHex", hex}, {"event", code}};
}

json stopAtRegistration(json notifications)
{
    return {{"calls", {{"HalvoSetDeviceNotifyCallback", {{"raise", "SIGINT"}}}}},
            {"notifications", std::move(notifications)}};
}

halvo_test::Launch watch(const json &scenario)
{
    halvo_test::Launch options;
    options.program = "hotplug-watch";
    // dump() throws on a string that is not valid UTF-8, so such names must come through
    // eventHex().
    options.scenario = scenario.dump();
    return options;
}

std::vector<std::string> splitLines(const std::string &out)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < out.size()) {
        size_t end = out.find('\n', begin);
        // One past the newline, so the piece keeps it and begin moves on: "a\nb" gives "a\n" and
        // "b", and empty output gives no lines.
        end = end == std::string::npos ? out.size() : end + 1;
        lines.push_back(out.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

}  // namespace hotplug_watch_test
