// A shared object for the page hand-back test, loaded with dlopen: constant data
// in its read-only segment, writable data, and data the loader writes before it
// makes it read-only (the addresses of the constants), each page-aligned and
// whole pages long, each page starting with its number and filled with 'f'.
#include <cstddef>

constexpr std::size_t pageSize = 4096;
constexpr std::size_t pages = 32;
constexpr std::size_t pointerPages = 4;
constexpr std::size_t pointerCount = pointerPages * pageSize / sizeof(const char *);

struct PageReleasePages
{
    char bytes[pages * pageSize];
};

struct PageReleasePointers
{
    const char *at[pointerCount];
};

namespace {

constexpr PageReleasePages filledPages()
{
    PageReleasePages filled {};
    for (std::size_t i = 0; i < sizeof filled.bytes; ++i)
        filled.bytes[i] = i % pageSize == 0 ? char('A' + i / pageSize) : 'f';
    return filled;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) alignas(pageSize) extern const PageReleasePages pageReleaseConstants;
alignas(pageSize) const PageReleasePages pageReleaseConstants = filledPages();

__attribute__((visibility("default"))) alignas(pageSize) extern PageReleasePages pageReleaseWritable;
alignas(pageSize) PageReleasePages pageReleaseWritable = filledPages();

__attribute__((visibility("default"))) alignas(pageSize) extern const PageReleasePointers
    pageReleaseRelocated;
}

namespace {

constexpr PageReleasePointers pointersIntoConstants()
{
    PageReleasePointers pointers {};
    for (std::size_t i = 0; i < pointerCount; ++i)
        pointers.at[i] = pageReleaseConstants.bytes + i % sizeof pageReleaseConstants.bytes;
    return pointers;
}

} // namespace

extern "C" {
alignas(pageSize) const PageReleasePointers pageReleaseRelocated = pointersIntoConstants();
}
