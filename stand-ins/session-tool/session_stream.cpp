#include "session_stream.hpp"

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

// The file's bytes, a piece at a time, as the JSON parser pulls them.
struct Pieces {
    explicit Pieces(const std::string &path) : file(path) {}
    ScenarioFile file;
    std::string piece;
    std::size_t at = 0;

    bool more()
    {
        while (at == piece.size()) {
            if (!file.next(piece)) {
                return false;
            }
            at = 0;
        }
        return true;
    }
};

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
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        throw Unsure{};
    }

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
        const SessionEntries::Kind kind = entries_.add(entry_.value());
        entry_.reset();
        taken_(kind, entries_.scenario());
    }

    SessionEntries &entries_;
    const Taken &taken_;
    Builder document_;
    Builder entry_;
    bool inSession_ = false;
};

}  // namespace

std::optional<halvo_sim::Scenario> streamSession(const std::string &path, const Taken &taken)
{
    try {
        Pieces pieces(path);
        SessionEntries entries(path);
        Handler handler(entries, taken);
        if (!json::sax_parse(PieceIterator(pieces), PieceIterator(), &handler)) {
            return std::nullopt;
        }
        entries.finish();
        return halvo_sim::scenarioOf(handler.document(), path, false, &entries);
    } catch (const Unsure &) {
    } catch (const halvo_sim::ScenarioError &) {
    } catch (const json::exception &) {
    }
    return std::nullopt;
}

}  // namespace halvo_session
