// A libhalvo.so in the folder a program is started from, which the program
// must never load: it says so on standard error the moment it is loaded.
#include <cstdio>

namespace {

struct Announce {
    Announce() { std::fputs("decoy libhalvo.so loaded from the working folder\n", stderr); }
};
const Announce announce;

}  // namespace
