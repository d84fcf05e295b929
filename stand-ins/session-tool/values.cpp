// halvo-session values: the readings as CSV (RFC 4180, CRLF line ends), one
// row a sample, each value exactly as recorded.
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "commands.hpp"
#include "format.hpp"
#include "output.hpp"

namespace halvo_session {

void values(const Session &session, std::FILE *out)
{
    put(out, "time_s,current_A\r\n");
    const Micros origin = session.firstReadAt().value_or(0);
    // Rows a buffer at a time: six million of them for ten minutes.
    char rows[1 << 16];
    char *at = rows;
    session.forEachReadWithValues([&](const ReadSamples &r) {
        for (std::size_t i = 0; i < r.count; ++i) {
            if (rows + sizeof rows - at < static_cast<std::ptrdiff_t>(2 * kExactNumberSize + 3)) {
                put(out, std::string_view(rows, static_cast<std::size_t>(at - rows)));
                at = rows;
            }
            at = exactNumberInto(at, r.time(i, origin));
            *at++ = ',';
            at = exactNumberInto(at, r.value(i));
            *at++ = '\r';
            *at++ = '\n';
        }
    });
    put(out, std::string_view(rows, static_cast<std::size_t>(at - rows)));
}

}  // namespace halvo_session
