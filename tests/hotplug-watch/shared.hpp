// What hotplug-watch prints (expected.hpp) as the platform under test writes
// it, and the scenario pieces the suite's cases share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected.hpp"
#include "run.hpp"

namespace hotplug_watch_test {

using nlohmann::json;

// Each with its line end, as the program writes it on this platform.
std::string text(const std::string &lines);
std::string startLine();
std::string onlineLine(const std::string &name);
std::string offlineLine(const std::string &name);
std::string summaryLine(long online, long offline);

// An event as a scenario notification entry; `device` is a text or null.
json event(const json &device, int32_t code);
// The same with the name given byte by byte, for names that are not UTF-8.
json eventHex(const std::string &name, int32_t code);

// Ctrl+C inside the registration call: with events only at registration and
// unload the whole run is fixed, no timing involved.
json stopAtRegistration(json notifications);

halvo_test::Launch watch(const json &scenario);

// The output cut into lines, each keeping its line end; an unended last piece
// is kept as it is.
std::vector<std::string> splitLines(const std::string &out);

}  // namespace hotplug_watch_test
