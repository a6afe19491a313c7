// Reads one share link (or an Xray configuration text starting with "{" or
// "[") from standard input and prints the client configuration it gives, or
// "error: " and the message with exit code 1.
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

int main()
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read standard input"));
    const QString text = QString::fromUtf8(input.readAll()).trimmed();
    try {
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
