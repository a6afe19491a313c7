/*
 * Launches the fake backend on a port the system picks, learns that port from the line the process
 * prints, and installs endpoints that lead to it for the code under test. The certificate file
 * passes through the temporary directory, which therefore has to outlive the process.
 */
#include "support/trial_backend_process.h"

#include "services/fallback_route_client.h"

#include <QRegularExpression>
#include <QSslCertificate>

bool TrialBackendProcess::start()
{
    const QString caPath = dir.filePath(QStringLiteral("ca.pem"));
    process.start(QStringLiteral(VELINOR_TEST_TOOLS_DIR "/velinor-fake-backend"),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--ca-out"), caPath});
    if (!process.waitForStarted())
        return false;
    // Output may arrive in pieces, so it is collected up to a line end. The 30 seconds apply to
    // each wait for more data, not to the whole loop.
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(30000))
        line += process.readAllStandardOutput();
    const auto match =
        QRegularExpression(QStringLiteral("^listening https://127\\.0\\.0\\.1:(\\d+)\\n$")).match(QString::fromLatin1(line));
    if (!match.hasMatch())
        return false;
    port = match.captured(1).toInt();
    BackendEndpoints endpoints;
    endpoints.primary = QUrl(QStringLiteral("https://localhost:%1").arg(port));
    endpoints.fixedIp = QUrl(QStringLiteral("https://127.0.0.2:%1").arg(port));
    endpoints.legacyDomain = endpoints.primary;
    endpoints.cdn = endpoints.primary;
    endpoints.extraCaCertificates = QSslCertificate::fromPath(caPath);
    BackendEndpoints::setForTesting(endpoints);
    // The list is empty when no certificate could be read from the file. The endpoints have been
    // installed by then in either case.
    return !endpoints.extraCaCertificates.isEmpty();
}

TrialBackendProcess::~TrialBackendProcess()
{
    // Runs before the members are destroyed, so the process has ended before its temporary
    // directory is removed.
    process.kill();
    process.waitForFinished();
}
