// A target for the replay driver's own test: an input that begins with
// "fail" aborts, as one that breaks a property does; every other passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 4 && std::memcmp(data, "fail", 4) == 0)
        std::abort();
    return 0;
}
