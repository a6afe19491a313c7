// A stateful UTF-8 decoder that can tell whether its input stopped inside a
// character (the bytes it holds for the next call).
#pragma once

#include <QStringDecoder>

class Utf8Decoder : public QStringDecoder {
public:
    Utf8Decoder() : QStringDecoder(QStringConverter::Utf8) {}
    bool insideCharacter() const { return state.remainingChars > 0; }
};
