/*
 * Builds the parts of a software update that a test can predict: repeatable file bytes, a manifest
 * describing them, and routes that serve them. The same bytes should go to the manifest and to the
 * routes, so that the digest and size match the download. The corrupted route then differs from
 * the manifest in its digest alone.
 */
#include "support/update_fixture.h"

#include <QCryptographicHash>

QByteArray FakeUpdate::payload(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The seed must not be zero, because shifts and XORs would keep a zero state at zero and fill
    // the payload with zeros. A fixed seed gives the same bytes on each run.
    quint32 state = 2463534242u;
    for (char &c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state & 0xff);
    }
    return bytes;
}

QString FakeUpdate::sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

Json FakeUpdate::manifest(const QString &version, const QString &downloadUrl, const QByteArray &file,
                          std::optional<int> build)
{
    const std::string url = downloadUrl.toStdString();
    const std::string digest = sha256Hex(file).toStdString();
    Json manifest = Json::object();
    manifest["version"] = version.toStdString();
    // Without a build number the key is left out altogether, rather than written as null.
    if (build)
        manifest["platform_build_numbers"] = {{"windows", *build}};
    manifest["downloads"] = {{"windows", url}, {"windows_portable", url}};
    manifest["download_fallbacks"] = {{"windows", Json::array()}, {"windows_portable", Json::array()}};
    manifest["download_sha256"] = {{"windows", digest}, {"windows_portable", digest}};
    manifest["download_size"] = {{"windows", file.size()}, {"windows_portable", file.size()}};
    manifest["force_update"] = false;
    manifest["changelog"] = "";
    return manifest;
}

void FakeUpdate::serveFiles(FakeBackend &backend, const QByteArray &file)
{
    backend.on("GET", QString::fromLatin1(kFilePath), [file](const RecordedRequest &) {
        return FakeReply::text(file, "application/octet-stream");
    });
    QByteArray corrupt = file;
    if (!corrupt.isEmpty())
        corrupt[corrupt.size() / 2] = char(corrupt[corrupt.size() / 2] ^ 0x5a);
    backend.on("GET", QString::fromLatin1(kCorruptFilePath), [corrupt](const RecordedRequest &) {
        return FakeReply::text(corrupt, "application/octet-stream");
    });
}
