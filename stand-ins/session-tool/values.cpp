// halvo-session values: the readings as CSV (RFC 4180, CRLF line ends), one
// row a sample, each value exactly as recorded.
#include <string>

#include "commands.hpp"
#include "format.hpp"

namespace halvo_session {

void values(const Session &session, std::FILE *out)
{
    std::fputs("time_s,current_A\r\n", out);
    const Micros origin = session.firstReadAt().value_or(0);
    std::string row;
    session.forEachReadWithValues([&](const ReadSamples &r) {
        for (std::size_t i = 0; i < r.count; ++i) {
            row = exactNumber(r.time(i, origin));
            row += ',';
            row += exactNumber(r.value(i));
            row += "\r\n";
            std::fwrite(row.data(), 1, row.size(), out);
        }
    });
}

}  // namespace halvo_session
