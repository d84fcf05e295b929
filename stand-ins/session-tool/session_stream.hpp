// A session read an entry at a time, so that what a command keeps need not
// grow with the session: the file in pieces, each entry of "session" parsed
// and checked as the loader checks it as soon as its text is in, and the
// rest of the document (the header) checked at the end as the loader does.
#ifndef HALVO_SESSION_SESSION_STREAM_HPP
#define HALVO_SESSION_SESSION_STREAM_HPP

#include <functional>
#include <optional>
#include <string>

#include "scenario.hpp"
#include "scenario_parts.hpp"

namespace halvo_session {

using Taken = std::function<void(halvo_sim::SessionEntries::Kind, halvo_sim::Scenario &)>;

// A session as the stream read it, and, for one cut short, how many of
// the file's bytes hold its whole entries.
struct Streamed {
    halvo_sim::Scenario scenario;
    std::optional<std::size_t> whole;
};

// The session at `path`, each entry shown to `taken` as it is kept (it may
// trim the call it kept, `session->back()`, or take it).  Of a session cut
// short, the entries are read a second time, up to the last whole one,
// after `again`; with `whole`, only those.  nullopt where the stream
// cannot vouch for the file (any fault): the loader itself must then judge
// it, and give its line.
std::optional<Streamed> streamSession(const std::string &path, const Taken &taken,
                                      const std::function<void()> &again,
                                      std::optional<std::size_t> whole = std::nullopt);

}  // namespace halvo_session

#endif
