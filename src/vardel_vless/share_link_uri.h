// A strict reader for share links and other absolute URIs. It keeps the raw
// text of every component and normalises only what the links rely on: the
// scheme and a registered host name are lower-cased, an IPv6 host loses its
// brackets. A host follows isServerHost's rule or is empty. Malformed input is a FormatError, never a guess.
#pragma once

#include <QAnyStringView>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>
#include <span>
#include <utility>

// Query parameters read as form data, in the order written.
class FormQuery {
public:
    // The value of the last parameter with this name.
    std::optional<QString> value(QAnyStringView name) const;
    bool isEmpty() const { return items.isEmpty(); }

    QList<std::pair<QString, QString>> items;
};

// The components of a URI as views into its text, checked as
// ShareLinkUri::parse checks them; only a host that must be decoded or
// lower-cased is a copy.
struct ShareLinkUriParts {
    QStringView scheme;                   // as written
    bool hasAuthority = false;
    std::optional<QStringView> userInfo;
    // The host: percent-decoded, lower case, IPv6 without brackets.
    QStringView host() const { return hostCopy ? QStringView(*hostCopy) : hostText; }
    QStringView hostText;                 // the host as written, when that is already its form
    std::optional<QString> hostCopy;      // the host, when written otherwise
    bool hostIsIpv6 = false;
    std::optional<int> port;
    QStringView path;
    std::optional<QStringView> query;
    std::optional<QStringView> fragment;
    // The text is what ShareLinkUri::toString would write for it.
    bool normalised = true;
};

class ShareLinkUri {
public:
    // Throws FormatError when the text is not a URI reference.
    static ShareLinkUri parse(const QString &text);
    // Nothing when `parse` would throw.
    static std::optional<ShareLinkUri> tryParse(const QString &text);
    // What `parse` reads, without copying the components; throws as it does.
    // The views point into `text`.
    static ShareLinkUriParts readParts(QStringView text);

    QString scheme;                    // lower case; empty for a relative reference
    bool hasAuthority = false;         // "//" followed the scheme
    std::optional<QString> userInfo;   // raw, without "@"
    QString host;                      // percent-decoded, lower case, IPv6 without brackets
    bool hostIsIpv6 = false;
    std::optional<int> port;           // nothing when absent or empty
    QString path;                      // raw
    std::optional<QString> query;      // raw, without "?"
    std::optional<QString> fragment;   // raw, without "#"

    // The fragment percent-decoded ("+" stays "+"); empty when there is none.
    QString fragmentDecoded() const;
    // The first query parameter with this name, decoded ("+" reads as a blank).
    std::optional<QString> queryParameter(const QString &name) const;
    // Every query parameter read as form data: names and values decoded with
    // "+" as a blank, a name without "=" reads "", a repeated name its last value.
    FormQuery formQuery() const;
    // What formQuery().value(name) gives, without reading the other parameters.
    std::optional<QString> formValue(QAnyStringView name) const;
    static std::optional<QString> formValue(QStringView query, QAnyStringView name);
    // The same value as written, before decoding; empty for a name without "=".
    static std::optional<QStringView> rawFormValue(QStringView query, QAnyStringView name);
    // rawFormValue for each of `names` in one pass over the query: found[i]
    // for names[i].
    static void rawFormValues(QStringView query, std::span<const QAnyStringView> names,
                              std::span<std::optional<QStringView>> found);
    // The URI written out again from its components.
    QString toString() const;

    // The one rule for the host of a server, in a link and in a subscription
    // entry alike: an IPv6 address (bracketed or not), or a non-empty name of
    // host name characters.
    static bool isServerHost(QStringView host);
    // An IPv6 address of hex digits, colons and dots only: no zone, no blank.
    static bool isIpv6Address(QStringView text);
    // A character a decoded host name may hold: an ASCII letter, digit,
    // "-._~" or sub-delimiter, or a character from U+00A0 up that is no blank.
    static bool isHostNameChar(QChar c);

    // Decodes %HH escapes as UTF-8; a "%" without two hex digits stays as it is.
    static QString percentDecode(const QString &text, bool plusAsSpace);
    static QString percentDecode(QStringView text, bool plusAsSpace);
    // As percentDecode, into `out`, whose buffer is reused; `text` must not
    // point into `out`.
    static void percentDecodeInto(QString &out, QStringView text, bool plusAsSpace);
    // Decodes %HH escapes as UTF-8 ("+" stays "+"); throws FormatError with one
    // fixed text on an escape without two hex digits or bytes that are no UTF-8.
    static QString percentDecodeStrict(const QString &text);
    // Appends the text as UTF-8 with every byte escaped as %HH (upper-case hex)
    // except ASCII letters, digits, "-._~" and the characters in `keep`.
    static void appendPercentEncoded(QString &out, QStringView text, QByteArrayView keep);
};
