#include "hooked_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "files.hpp"

namespace hotplug_watch_test {
namespace {

namespace fs = std::filesystem;

// The hook's name is as long as KERNEL32.dll's, so that it takes its place in the file.
constexpr char kKernel32[] = "KERNEL32.dll";
constexpr char kHook[] = "kernhook.dll";
static_assert(sizeof kKernel32 == sizeof kHook);

uint32_t at32(const std::string &image, std::size_t offset)
{
    uint32_t value = 0;
    if (offset + 4 <= image.size()) std::memcpy(&value, image.data() + offset, 4);
    return value;
}

uint16_t at16(const std::string &image, std::size_t offset)
{
    uint16_t value = 0;
    if (offset + 2 <= image.size()) std::memcpy(&value, image.data() + offset, 2);
    return value;
}

// Where in the file a relative virtual address of the image is; 0 if nowhere.
std::size_t fileOffset(const std::string &image, std::size_t sections, uint16_t count, uint32_t rva)
{
    for (uint16_t i = 0; i < count; ++i) {
        const std::size_t s = sections + 40 * static_cast<std::size_t>(i);
        const uint32_t size = std::max(at32(image, s + 8), at32(image, s + 16));
        const uint32_t start = at32(image, s + 12);
        if (rva >= start && rva < start + size) return rva - start + at32(image, s + 20);
    }
    return 0;
}

bool sameName(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// The import of KERNEL32.dll renamed to the hook, in a PE32+ image.
bool renameImport(std::string &image)
{
    const uint32_t pe = at32(image, 0x3c);
    if (image.compare(0, 2, "MZ") != 0 || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
        return false;
    }
    const std::size_t coff = pe + 4;
    const uint16_t count = at16(image, coff + 2);
    const std::size_t optional = coff + 20;
    if (at16(image, optional) != 0x20b) return false;  // PE32+
    const std::size_t sections = optional + at16(image, coff + 16);
    const uint32_t imports = at32(image, optional + 120);  // the data directory's second entry
    std::size_t descriptor = fileOffset(image, sections, count, imports);
    if (descriptor == 0) return false;
    for (; at32(image, descriptor + 12) != 0; descriptor += 20) {
        const std::size_t name = fileOffset(image, sections, count, at32(image, descriptor + 12));
        if (name == 0 || name + sizeof kKernel32 > image.size()) return false;
        if (sameName(image.c_str() + name, kKernel32)) {
            image.replace(name, sizeof kHook, kHook, sizeof kHook);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string hookedCopy(const std::string &exe, const std::string &folder)
{
    const fs::path program(exe);
    const fs::path copy = fs::path(folder) / program.filename();
    std::string image = halvo_test::readFile(exe);
    if (!renameImport(image)) {
        ADD_FAILURE() << exe << " imports no KERNEL32.dll that could be renamed";
        return "";
    }
    halvo_test::writeFile(copy.string(), image);
    std::error_code error;
    fs::copy_file(program.parent_path() / "libhalvo.dll", fs::path(folder) / "libhalvo.dll", error);
    if (!error) fs::copy_file(HALVO_KERNEL32_HOOK, fs::path(folder) / kHook, error);
    if (error) {
        ADD_FAILURE() << "cannot copy the program's DLLs into " << folder << ": "
                      << error.message();
        return "";
    }
    return copy.string();
}

}  // namespace hotplug_watch_test
