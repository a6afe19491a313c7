// Reads one share link (or an Xray configuration text starting with "{" or
// "[") from standard input and prints the client configuration it gives, or
// "error: " and the message with exit code 1. With --subscription, reads a
// subscription body and prints each entry's configuration as compact JSON,
// one line per entry.
#include "vardel_vless/format_error.h"
#include "vardel_vless/url/xray_config.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QFile>
#include <QString>
#include <cstdio>
#include <memory>

namespace {
int fail(const QString &message)
{
    std::fprintf(stderr, "error: %s\n", message.toUtf8().constData());
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read standard input"));
    const QByteArray body = input.readAll();
    const bool subscription = argc > 1 && QByteArray(argv[1]) == "--subscription";
    const QString text = QString::fromUtf8(body).trimmed();
    try {
        if (subscription) {
            QByteArray out;
            for (const auto &entry : VardelVless::parseMany(QString::fromUtf8(body)))
                out += vless_json::utf8(entry->fullConfiguration(), -1) + '\n';
            std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
            return 0;
        }
        std::unique_ptr<VardelVlessURL> parsed;
        if (text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1Char('[')))
            parsed = std::make_unique<XrayJsonConfig>(text);
        else
            parsed = VardelVless::parseFromURL(text);
        std::printf("%s\n", parsed->getFullConfiguration().toUtf8().constData());
        return 0;
    } catch (const VlessArgumentError &e) {
        return fail(e.message());
    } catch (const VlessStateError &e) {
        return fail(e.message());
    } catch (const VlessTypeError &e) {
        return fail(e.message());
    } catch (const FormatError &e) {
        return fail(e.message());
    }
}
