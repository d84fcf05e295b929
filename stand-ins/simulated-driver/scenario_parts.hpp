// The loader in its parts, for a reader that takes a long session a piece
// and an entry at a time instead of whole: the same checks of the file, of
// each entry and of the whole, with the loader's own messages.
#ifndef HALVO_SIM_SCENARIO_PARTS_HPP
#define HALVO_SIM_SCENARIO_PARTS_HPP

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <set>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "scenario.hpp"

namespace halvo_sim {

// A scenario's file read in pieces, each refused as the loader refuses the
// file (not readable, a NUL byte, too long).  Every failure is a
// ScenarioError with the loader's line.
class ScenarioFile {
public:
    explicit ScenarioFile(const std::string &path);
    // The next piece into `piece`; false at the file's end.
    bool next(std::string &piece);

private:
    std::string path_;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_;
    std::size_t read_ = 0;
};

// A session's entries taken one at a time, as they stand in "session".
class SessionEntries {
public:
    enum class Kind { Call, Interrupt, End, Short, Notification };

    explicit SessionEntries(std::string path);
    // Checks the entry and keeps it; what it was.  The call it kept is
    // `scenario().session->back()`, which the caller may trim or take:
    // the checks of the whole then hold for the calls left.
    Kind add(const nlohmann::json &entry);
    // The checks of the whole session, once every entry is in; the calls
    // then stand in the order they were entered.
    void finish();
    const Scenario &scenario() const { return entries_; }
    Scenario &scenario() { return entries_; }
    // The first entry that gives a time in milliseconds, and its key: a
    // session with a header refuses it.
    struct Milliseconds {
        std::size_t entry;
        const char *key;
    };
    const std::optional<Milliseconds> &milliseconds() const { return milliseconds_; }

private:
    std::string path_;
    Scenario entries_;
    std::size_t next_ = 0;
    std::size_t calls_ = 0;
    std::size_t withSeq_ = 0;
    std::optional<std::size_t> withoutSeq_;  // the first call without "seq"
    std::optional<Milliseconds> milliseconds_;
};

// The threads a session's notifications ask for, counted as the loader
// counts them, an entry at a time.
class NotificationThreads {
public:
    // Whether the notifications up to this one ask for no more threads
    // than the loader takes.
    bool add(const ScriptedNotification &n);
    int64_t count() const { return threads_; }

private:
    int64_t threads_ = 0;
    std::set<int32_t> recorded_;
};

// The scenario a parsed document is, as the loader makes it.  With
// `entries`, the document's "session" holds none and they are those,
// taken and finished before.
Scenario scenarioOf(const nlohmann::json &root, const std::string &path, bool cut,
                    SessionEntries *entries = nullptr);

}  // namespace halvo_sim

#endif
