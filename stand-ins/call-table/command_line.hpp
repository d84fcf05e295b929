// How the tools (halvo-sim, halvo-record, halvo-session) read their command
// line with CLI11: --help and --version are answered as CLI11 prints them,
// with exit status 0; every other fault of the line is the tool's to refuse
// in its own words.
#ifndef HALVO_TOOL_COMMAND_LINE_HPP
#define HALVO_TOOL_COMMAND_LINE_HPP

#include <optional>

#include <CLI/CLI.hpp>

namespace halvo_tool {

// The status to exit with where the line asked for help or the version;
// nullopt where the tool goes on.  Throws CLI::ParseError for a wrong line.
template <typename Argv>
std::optional<int> answeredOrParsed(CLI::App &app, int argc, Argv argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {  // --help, --help-all, --version
        return app.exit(e);
    }
    return std::nullopt;
}

}  // namespace halvo_tool

#endif
