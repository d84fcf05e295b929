/*
 * Turns an HTML or other local file into pixels a test can compare: one half runs a headless
 * Chromium that writes a screenshot, the other decodes a PNG into RGB values. The decoder walks
 * the chunks, joins the compressed data, inflates it in one go and then undoes the row filters
 * from top to bottom, since a row may be predicted from the one above. The two halves share no
 * state and meet only in the PNG file on disk. Decoding reports failure by throwing, rendering by
 * returning a message.
 */
#include "picture.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <unistd.h>
#include <zlib.h>

#include "files.hpp"
#include "run.hpp"

namespace halvo_test {

namespace {

uint32_t bigEndian(const unsigned char *p)
{
    // Each byte is widened before its shift, because a plain byte promotes to signed int and 0x80
    // or more shifted by 24 would not fit it.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Picks whichever neighbour is nearest to a + b - c, with ties going to a, then b. For a=10, b=20,
// c=12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20. The tie order must
// match the encoder's, or later pixels decode wrongly.
int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

Picture readPng(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin())) {
        throw std::runtime_error(path + " is not a PNG file");
    }
    Picture picture;
    int channels = 0;
    std::vector<unsigned char> compressed;
    // A chunk is 12 bytes besides its data: length, type and a trailing checksum, which is stepped
    // over.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = bigEndian(&file[at]);
        const std::string type(reinterpret_cast<const char *>(&file[at + 4]), 4);
        const unsigned char *data = &file[at + 8];
        if (at + 12 + length > file.size()) {
            throw std::runtime_error(path + ": a chunk runs past the end");
        }
        if (type == "IHDR") {
            picture.width = static_cast<int>(bigEndian(data));
            picture.height = static_cast<int>(bigEndian(data + 4));
            const int depth = data[8];
            const int colour = data[9];
            if (depth != 8 || (colour != 2 && colour != 6) || data[12] != 0) {
                throw std::runtime_error(path + ": not an 8-bit RGB(A) PNG without interlacing");
            }
            channels = colour == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            // The image data is one zlib stream that may be split at any byte, so the pieces are
            // joined in file order before inflating.
            compressed.insert(compressed.end(), data, data + length);
        }
        at += 12 + length;
    }
    const std::size_t stride = static_cast<std::size_t>(picture.width) * channels;
    // Each row has a filter byte in front: an RGB picture 3 wide and 2 high has a stride of 9 and
    // inflates to 20 bytes.
    std::vector<unsigned char> raw((stride + 1) * picture.height);
    uLongf size = raw.size();
    // No channels means no header chunk was met. The size comparison also catches a stream that
    // inflates cleanly but too short.
    if (channels == 0 ||
        uncompress(raw.data(), &size, compressed.data(), compressed.size()) != Z_OK ||
        size != raw.size()) {
        throw std::runtime_error(path + ": its image data does not inflate to its size");
    }
    // The row above the first one counts as zeros.
    std::vector<unsigned char> previous(stride, 0);
    std::vector<unsigned char> row(stride);
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y) {
        const unsigned char *line = &raw[y * (stride + 1)];
        const int filter = line[0];
        for (std::size_t i = 0; i < stride; ++i) {
            // Neighbours are whole pixels away, so the same channel is compared, and they come
            // from decoded bytes, not from the filtered line.
            const int a = i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0;
            const int b = previous[i];
            const int c = i >= static_cast<std::size_t>(channels) ? previous[i - channels] : 0;
            int predicted = 0;
            switch (filter) {
            case 0: predicted = 0; break;
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: predicted = paeth(a, b, c); break;
            default: throw std::runtime_error(path + ": an unknown row filter");
            }
            // The sum wraps modulo 256, as the filters require: 200 + 100 gives 44.
            row[i] = static_cast<unsigned char>(line[1 + i] + predicted);
        }
        for (int x = 0; x < picture.width; ++x) {
            const unsigned char *p = &row[static_cast<std::size_t>(x) * channels];
            // Alpha, when present, is dropped.
            picture.pixels[static_cast<std::size_t>(y) * picture.width + x] = {p[0], p[1], p[2]};
        }
        previous = row;
    }
    return picture;
}

// Empty when neither path is executable.
std::string chromium()
{
    for (const char *candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Returns an empty string on success, otherwise a message with the run's outcome. The file must be
// an absolute path, as it is appended directly to the URL scheme.
std::string render(const std::string &file, int width, int height, const std::string &png)
{
    TempDir profile;
    std::vector<std::string> args = {
        chromium(),
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--hide-scrollbars",
        "--user-data-dir=" + profile.path(),
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "--screenshot=" + png};
    // Chromium will not start as root with its sandbox.
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
    }
    args.push_back("file://" + file);
    Launch launch = command(args);
    launch.timeout = std::chrono::seconds(60);
    const Result r = run(launch);
    // A zero exit status is not enough: the screenshot must also have content.
    if (!r.exited || r.exitCode != 0 || readFile(png).empty()) {
        return "chromium did not render " + file + ": " + r.describe();
    }
    return "";
}

}  // namespace halvo_test
