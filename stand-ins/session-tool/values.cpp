// halvo-session values: the readings as CSV (RFC 4180, CRLF line ends), one
// row a sample, each value exactly as recorded.
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>

#include "commands.hpp"
#include "format.hpp"
#include "output.hpp"

namespace halvo_session {

namespace {

class Rows : public Visitor {
public:
    explicit Rows(std::FILE *out) : out_(out) {}

    void call(const SessionCall &call, const ValueSummary &) override
    {
        // Time 0 is the first read's start.
        if (call.function == Function::HalvoGetTaskData && !origin_) {
            origin_ = Session::startOf(call);
        }
    }

    void read(const ReadSamples &r) override
    {
        for (std::size_t i = 0; i < r.count; ++i) {
            if (rows_ + sizeof rows_ - at_ <
                static_cast<std::ptrdiff_t>(2 * kExactNumberSize + 3)) {
                flush();
            }
            at_ = exactNumberInto(at_, r.time(i, *origin_));
            *at_++ = ',';
            at_ = exactNumberInto(at_, r.value(i));
            *at_++ = '\r';
            *at_++ = '\n';
        }
    }

    void flush()
    {
        put(out_, std::string_view(rows_, static_cast<std::size_t>(at_ - rows_)));
        at_ = rows_;
    }

private:
    std::FILE *out_;
    std::optional<Micros> origin_;
    // Rows a buffer at a time: six million of them for ten minutes.
    char rows_[1 << 16]{};
    char *at_ = rows_;
};

}  // namespace

Reading valuesRead(const std::string &path)
{
    // Read through once before a row is written, so that a session the
    // loader refuses writes none.
    Visitor nothing;
    return firstPass(path, nothing, Values::Summed);
}

void values(const Reading &reading, std::FILE *out)
{
    put(out, "time_s,current_A\r\n");
    Rows rows(out);
    againPass(reading, rows, Values::Read);
    rows.flush();
}

}  // namespace halvo_session
