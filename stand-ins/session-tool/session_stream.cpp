#include "session_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo_session {

namespace {

using halvo_sim::ScenarioFile;
using halvo_sim::SessionEntries;
using nlohmann::json;

// What the stream cannot vouch for; the loader then judges the file.
struct Unsure {};

// How the loader closes a session cut short, after its last whole entry.
const std::string kClosed = "\n]}\n";

// The file's bytes, a piece at a time, as the JSON parser pulls them; of a
// session cut short, its whole entries and then their close.
struct Pieces {
    Pieces(const std::string &path, std::optional<std::size_t> whole) : file(path), left(whole) {}
    ScenarioFile file;
    std::optional<std::size_t> left;
    std::string piece;
    std::size_t at = 0;
    bool closed = false;

    // Once a byte: the next piece only where this one is used up.
    bool more() { return at != piece.size() || refill(); }

    bool refill()
    {
        while (at == piece.size()) {
            if (closed) {
                return false;
            }
            at = 0;
            if (left && *left == 0) {
                piece = kClosed;
                closed = true;
            } else if (!file.next(piece)) {
                if (left) {
                    throw Unsure{};  // shorter than it was
                }
                return false;
            } else if (left) {
                piece.resize(std::min(piece.size(), *left));
                *left -= piece.size();
            }
        }
        return true;
    }
};

// Where a session cut short has its whole entries, as the loader finds
// them: the file up to its last line end, less the spaces and line ends
// before it and one comma; nullopt where the loader would not look for
// them (the fault is not at the text's end, or there is no "session").
std::optional<std::size_t> wholeEntriesIn(const std::string &path, std::size_t faultAt)
{
    static const std::string opened = "\"session\": [\n";
    ScenarioFile file(path);
    std::string piece;
    std::string carried;  // the last bytes of the piece before
    bool open = false;
    std::size_t offset = 0;
    std::size_t end = 0;   // past the last byte that is not " \t\r\n"
    std::size_t kept = 0;  // past the last byte that is not " \r\n"
    char keptByte = 0;
    std::optional<std::pair<std::size_t, char>> atLastLineEnd;
    while (file.next(piece)) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c == '\n') {
                atLastLineEnd.emplace(kept, keptByte);
            }
            if (c != ' ' && c != '\n' && c != '\r') {
                kept = offset + i + 1;
                keptByte = c;
                if (c != '\t') {
                    end = offset + i + 1;
                }
            }
        }
        const std::string joined = carried + piece;
        open = open || joined.find(opened) != std::string::npos;
        carried = joined.substr(joined.size() - std::min(joined.size(), opened.size() - 1));
        offset += piece.size();
    }
    if (faultAt < end || !open || !atLastLineEnd) {
        return std::nullopt;
    }
    const auto [length, last] = *atLastLineEnd;
    return length > 0 && last == ',' ? length - 1 : length;
}

class PieceIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    PieceIterator() = default;
    explicit PieceIterator(Pieces &pieces) : pieces_(&pieces) {}
    reference operator*() const { return pieces_->piece[pieces_->at]; }
    PieceIterator &operator++()
    {
        ++pieces_->at;
        return *this;
    }
    bool operator==(const PieceIterator &other) const { return atEnd() == other.atEnd(); }
    bool operator!=(const PieceIterator &other) const { return !(*this == other); }

private:
    bool atEnd() const { return pieces_ == nullptr || !pieces_->more(); }
    Pieces *pieces_ = nullptr;
};

// One JSON value built from the parser's events, refusing a key given twice
// in an object, as the loader does.  (The JSON library's destructor may
// allocate as it takes a nested value apart.)
class Builder {  // NOLINT(bugprone-exception-escape)
public:
    bool building() const { return !stack_.empty(); }
    json &value() { return root_; }
    // At the top of what is built: inside its outermost object.
    std::size_t depth() const { return stack_.size(); }
    const std::string &lastKey() const { return key_; }

    void add(json &&v) { place(std::move(v)); }
    void open(json &&container)
    {
        stack_.push_back(place(std::move(container)));
        keys_.emplace_back();
    }
    void close()
    {
        stack_.pop_back();
        keys_.pop_back();
    }
    void key(const std::string &k)
    {
        if (!keys_.back().insert(k).second) {
            throw Unsure{};
        }
        key_ = k;
    }
    void reset()
    {
        root_ = json();
        stack_.clear();
        keys_.clear();
    }

private:
    json *place(json &&v)
    {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json &top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json &slot = top[key_];
        slot = std::move(v);
        return &slot;
    }

    json root_;
    std::vector<json *> stack_;
    std::vector<std::set<std::string>> keys_;
    std::string key_;
};

// The document without its session's entries, which go to `entries` one by
// one as each is complete.
class Handler {
public:
    Handler(SessionEntries &entries, const Taken &taken) : entries_(entries), taken_(taken) {}

    json &document() { return document_.value(); }

    bool null() { return value(json(nullptr)); }
    bool boolean(bool b) { return value(json(b)); }
    bool number_integer(json::number_integer_t n) { return value(json(n)); }
    bool number_unsigned(json::number_unsigned_t n) { return value(json(n)); }
    bool number_float(json::number_float_t n, const std::string &) { return value(json(n)); }
    bool string(std::string &s) { return value(json(std::move(s))); }
    bool binary(json::binary_t &) { throw Unsure{}; }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t)
    {
        // The root object's "session": its entries are taken as they come.
        if (!inSession_ && document_.depth() == 1 && document_.value().is_object() &&
            document_.lastKey() == "session") {
            document_.add(json::array());
            inSession_ = true;
            return true;
        }
        return open(json::array());
    }
    bool key(std::string &k)
    {
        (inEntry() ? entry_ : document_).key(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array()
    {
        if (inSession_ && !entry_.building()) {
            inSession_ = false;
            return true;
        }
        return close();
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e)
    {
        // A number beyond a double is no text cut short.
        if (const auto *syntax = dynamic_cast<const json::parse_error *>(&e)) {
            faultAt = syntax->byte;
            return false;
        }
        throw Unsure{};
    }

    std::optional<std::size_t> faultAt;
    bool refused = false;

private:
    bool inEntry() const { return inSession_; }

    bool value(json &&v)
    {
        if (!inSession_) {
            document_.add(std::move(v));
        } else if (entry_.building()) {
            entry_.add(std::move(v));
        } else {
            entry_.add(std::move(v));
            take();
        }
        return true;
    }
    bool open(json &&container)
    {
        (inSession_ ? entry_ : document_).open(std::move(container));
        return true;
    }
    bool close()
    {
        if (!inSession_) {
            document_.close();
            return true;
        }
        entry_.close();
        if (!entry_.building()) {
            take();
        }
        return true;
    }
    void take()
    {
        // An entry refused is the end unless the text turns out cut short
        // before that entry's line end, which drops it.
        if (!refused) {
            try {
                const SessionEntries::Kind kind = entries_.add(entry_.value());
                taken_(kind, entries_.scenario());
            } catch (const halvo_sim::ScenarioError &) {
                refused = true;
            }
        }
        entry_.reset();
    }

    SessionEntries &entries_;
    const Taken &taken_;
    Builder document_;
    Builder entry_;
    bool inSession_ = false;
};

}  // namespace

std::optional<Streamed> streamSession(const std::string &path, const Taken &taken,
                                      const std::function<void()> &again,
                                      std::optional<std::size_t> whole)
{
    try {
        for (bool first = true;; first = false) {
            Pieces pieces(path, whole);
            SessionEntries entries(path);
            Handler handler(entries, taken);
            if (json::sax_parse(PieceIterator(pieces), PieceIterator(), &handler)) {
                if (handler.refused) {
                    return std::nullopt;
                }
                entries.finish();
                return Streamed{
                    halvo_sim::scenarioOf(handler.document(), path, whole.has_value(), &entries),
                    whole};
            }
            // A recording cut short: its whole entries, read again.
            if (!first || whole || !handler.faultAt ||
                !(whole = wholeEntriesIn(path, *handler.faultAt))) {
                return std::nullopt;
            }
            again();
        }
    } catch (const Unsure &) {
    } catch (const halvo_sim::ScenarioError &) {
    } catch (const json::exception &) {
    }
    return std::nullopt;
}

}  // namespace halvo_session
