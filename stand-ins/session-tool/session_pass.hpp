// A pass over a session: what a command sees of it, in order, with what it
// keeps bounded by what it writes, not by the session's length.  The pass
// reads the file an entry at a time and puts the entries in order through
// a window of a bounded size; a session the stream cannot vouch for (any
// fault), or whose order the window cannot, is read whole by the loader
// instead, which also gives the line for one it refuses.
#ifndef HALVO_SESSION_SESSION_PASS_HPP
#define HALVO_SESSION_SESSION_PASS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "session.hpp"

namespace halvo_session {

// What only the whole session tells.
struct Facts {
    std::string path;
    const halvo_sim::SessionHeader *header = nullptr;
    const SessionEnd *end = nullptr;
    bool cut = false;  // it stops short, at its last whole entry
    const std::optional<std::string> *writtenShort = nullptr;
    // The last moment the session knows of: its end, or its last entry's.
    Micros endAt = 0;
    // Whether its calls come from more than one program thread.
    bool threaded = false;
    // When the program's callback was registered, if it was.
    std::optional<Micros> registeredAt;
};

// What a command takes of a pass.  The calls and their reads come in the
// order the calls were entered; the entries, on the session's clock
// (Session::events' order).  The two orders interleave as they may.
class Visitor {
public:
    virtual ~Visitor() = default;
    // The pass begins again: forget what it showed.
    virtual void restart() {}
    virtual void call(const SessionCall &, const ValueSummary &) {}
    // Each read that delivered values, with its samples' times, and its
    // values where the pass reads them.
    virtual void read(const ReadSamples &) {}
    virtual void event(const Event &) {}
    virtual void finish(const Facts &) {}
};

// Whether a pass's reads come with their values, and its entries too.
enum class Values { Summed, Read, Kept };

// How a session was read, so that a later pass reads the same.
class Reading {
public:
    const std::string &path() const { return path_; }

private:
    friend Reading firstPass(const std::string &, Visitor &, Values);
    friend void againPass(const Reading &, Visitor &, Values);
    std::string path_;
    std::optional<std::size_t> whole;  // of a session cut short
    uint64_t fingerprint = 0;
    std::shared_ptr<const Session> kept;  // where the loader read it whole
};

// The first pass; the visitor may be restarted before it ends.  Throws
// halvo_sim::ScenarioError, with the loader's line, for a session the
// loader refuses.
Reading firstPass(const std::string &path, Visitor &visitor, Values values);
// Another over the same session, without restarts; throws Failed where the
// file is no longer the one read first.
void againPass(const Reading &reading, Visitor &visitor, Values values);
// A pass over a session read whole.
void passOver(const Session &session, Visitor &visitor);

}  // namespace halvo_session

#endif
