// The AI chat's streamed answer: the input fed in chunks whose sizes the
// first byte chooses, then the end of the stream.
#include "core/format_error.h"
#include "fuzz_input.h"
#include "services/chat_stream_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t step = size_t(data[0]) + 1;
    ChatStreamReader reader;
    try {
        for (size_t at = 1; at < size; at += step)
            (void)reader.feed(fuzz_input::bytes(data + at, std::min(step, size - at)));
        (void)reader.finish();
    } catch (const FormatError &) {
    }
    (void)reader.answerText();
    return 0;
}
