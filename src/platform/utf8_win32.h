// UTF-8 text to and from the UTF-16 of the Win32 wide-character calls. Qt-free.
#pragma once

#include <string>
#include <windows.h>

namespace utf8_win32 {

// Each conversion makes two calls: the first, without a buffer, asks for the size, the second
// fills a string of that size. Lengths are passed explicitly, so embedded NULs survive and no
// terminator is counted. Empty input returns early because Win32 rejects a zero length; a failed
// size call gives an empty string.
inline std::wstring widen(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

inline std::string narrow(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace utf8_win32
