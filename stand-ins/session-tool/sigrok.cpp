// halvo-session export --sigrok: the readings as a sigrok session file, the
// zip the field's viewers open (its version, metadata naming the channel
// and the rate, the samples as 32-bit floats), written with libzip.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zip.h>

#include "commands.hpp"
#include "format.hpp"

namespace halvo_session {

namespace {

// Owns the open archive. If an exception leaves exportSigrok early, the destructor discards the
// pending changes instead of writing them.
struct Archive {
    zip_t *zip = nullptr;
    ~Archive()
    {
        if (zip != nullptr) {
            zip_discard(zip);
        }
    }
};

// Returns a copy, because libzip's own text belongs to the handle and goes with it.
std::string zipFault(zip_t *zip)
{
    return zip_error_strerror(zip_get_error(zip));
}

void add(zip_t *zip, const char *name, const void *data, std::size_t size, const std::string &path)
{
    // The final 0 tells libzip not to free the data. It does not copy it either, so each buffer
    // must outlive zip_close, which reads it.
    zip_source_t *source = zip_source_buffer(zip, data, size, 0);
    // On success the archive takes over the source, and on failure it remains the caller's to
    // free.
    if (source == nullptr || zip_file_add(zip, name, source, ZIP_FL_ENC_UTF_8) < 0) {
        const std::string fault = zipFault(zip);
        if (source != nullptr) {
            zip_source_free(source);
        }
        throw Failed("cannot write " + printable(path) + ": " + fault);
    }
}

}  // namespace

// Leaves its argument untouched.
bool sigrokBuilt(std::string &)
{
    return true;
}

namespace {

// The samples as sigrok keeps them, and the one rate they were made at.
class Samples : public Visitor {
public:
    std::vector<unsigned char> bytes;
    std::optional<double> rate;
    bool unrated = false;
    bool mixed = false;

    void restart() override { *this = Samples(); }

    void read(const ReadSamples &r) override
    {
        // An unrated read adds no bytes, so exportSigrok tests for this before it tests for empty
        // samples.
        if (!r.rate) {
            unrated = true;
            return;
        }
        // Once set, the flag stays, even if a later read returns to the first rate.
        if (rate && *rate != *r.rate) {
            mixed = true;
        }
        rate = r.rate;
        for (std::size_t i = 0; i < r.count; ++i) {
            // sigrok keeps analog samples as little-endian 32-bit floats.
            const float v = static_cast<float>(r.value(i));
            uint32_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            // Shifting puts the lowest byte first on any host: 1.0 has the bits 0x3F800000 and is
            // stored as 00 00 80 3F.
            for (int b = 0; b < 4; ++b) {
                bytes.push_back(static_cast<unsigned char>(bits >> (8 * b)));
            }
        }
    }
};

}  // namespace

void exportSigrok(const std::string &from, const std::string &to)
{
    const std::string &session = from;
    const std::string &path = to;
    Samples read;
    // Needs the readings themselves, not just sums, as every value is written out.
    firstPass(session, read, Values::Read);
    const std::vector<unsigned char> &samples = read.bytes;
    const bool unrated = read.unrated;
    const bool mixed = read.mixed;
    const std::optional<double> &rate = read.rate;
    if (unrated) {
        throw Failed("a sigrok session file needs a sample rate, and reads in " +
                     printable(session) + " come before any HalvoCfgSampClkTiming");
    }
    if (samples.empty()) {
        throw Failed(printable(session) + " has no readings to export");
    }
    if (mixed) {
        throw Failed("a sigrok session file has one sample rate, and the reads in " +
                     printable(session) + " were made at several");
    }
    // Samples exist only after a rate was stored, so it can be read here. NaN fails the first test
    // and infinity the second, and the limit keeps the later integer conversion in range.
    if (*rate != std::floor(*rate) || *rate > 1e15) {
        throw Failed("a sigrok session file's rate is a whole number of samples per second, and " +
                     printable(session) + "'s is " + exactNumber(*rate));
    }
    const std::string metadata =
        "[device 1]\nsamplerate=" + std::to_string(static_cast<unsigned long long>(*rate)) +
        " Hz\ntotal analog=1\nanalog1=dev1/AIN1\n";
    static const char version[] = "2";

    int error = 0;
    Archive archive;
    // An existing file is replaced, so all checks on the session come before this.
    archive.zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive.zip == nullptr) {
        // A failed open gives no handle to ask, so the message is made from the error code.
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        const std::string fault = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw Failed("cannot write " + printable(path) + ": " + fault);
    }
    add(archive.zip, "version", version, std::strlen(version), path);
    add(archive.zip, "metadata", metadata.data(), metadata.size(), path);
    add(archive.zip, "analog-1-1-1", samples.data(), samples.size(), path);
    // A failed close leaves the handle open, so its fault can still be read and Archive then
    // discards it.
    if (zip_close(archive.zip) != 0) {
        throw Failed("cannot write " + printable(path) + ": " + zipFault(archive.zip));
    }
    // A successful close has freed the handle, and the destructor must not touch it again.
    archive.zip = nullptr;
}

}  // namespace halvo_session
