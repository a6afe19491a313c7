// Decoding UTF-8 that arrives in pieces.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

// A stateful UTF-8 decoder that can tell whether its input stopped inside a
// character (the bytes it holds for the next call).
class Utf8Decoder : public QStringDecoder {
public:
    Utf8Decoder() : QStringDecoder(QStringConverter::Utf8) {}
    bool insideCharacter() const { return state.remainingChars > 0; }
};

// UTF-8 read in pieces (a pipe's reads), decoded so that the text does not
// depend on where the pieces were split: the bytes of a character that a
// piece leaves unfinished wait for the next piece, and bad bytes become
// U+FFFD as when the whole is decoded at once. (A stateful QStringDecoder
// drops the byte that follows an unfinished character in the next piece.)
class Utf8Reads {
public:
    QString decode(QByteArrayView piece)
    {
        _held.append(piece.data(), piece.size());
        const qsizetype whole = wholeLength(_held);
        QString text = QString::fromUtf8(QByteArrayView(_held).first(whole));
        _held.remove(0, whole);
        return text;
    }
    // What is held of an unfinished character, as U+FFFD (the end of the input).
    QString finish()
    {
        QString text = QString::fromUtf8(_held);
        _held.clear();
        return text;
    }

private:
    // The bytes before an unfinished character at the end (the start of its
    // lead byte), or all of them.
    static qsizetype wholeLength(QByteArrayView bytes)
    {
        const qsizetype size = bytes.size();
        for (qsizetype at = size - 1; at >= 0 && at >= size - 4; --at) {
            const uchar c = uchar(bytes[at]);
            if ((c & 0xC0) == 0x80)
                continue; // a continuation byte: its lead is further back
            const qsizetype needed = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC0 && c <= 0xDF ? 2 : 1;
            return size - at < needed ? at : size;
        }
        return size;
    }

    QByteArray _held; // at most 3 bytes between pieces
};
