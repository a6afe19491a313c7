/*
 * Feeds a configuration document to the installed v2ray in test mode and reports its verdict with
 * what it printed. Documents that list the "quic" sniffer go through the filter first, since the
 * check itself passes on what it gets unchanged.
 */
#include "support/v2ray_check.h"

#include <QProcess>
#include <QStandardPaths>

namespace v2ray_check {

QString executable() { return QStandardPaths::findExecutable(QStringLiteral("v2ray")); }

Json withoutQuicSniffing(Json document)
{
    for (Json &inbound : document["inbounds"]) {
        Json &destOverride = inbound["sniffing"]["destOverride"];
        Json kept = Json::array();
        for (const Json &protocol : destOverride)
            if (protocol != "quic")
                kept.push_back(protocol);
        destOverride = kept;
    }
    return document;
}

Result test(const Json &document)
{
    Result result;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // When v2ray is not installed the path is empty, the start fails and the result stays not ok.
    process.start(executable(), {QStringLiteral("-test"), QStringLiteral("-config"), QStringLiteral("stdin:")});
    if (!process.waitForStarted(10000)) {
        result.output = "v2ray did not start";
        return result;
    }
    process.write(QByteArray::fromStdString(document.dump()));
    // Closing the channel marks the end of the input, without which v2ray would go on waiting for
    // more of the document.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    result.output = process.readAll();
    // A process killed after the timeout does not count as a normal exit, so it fails here
    // whatever it printed.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
        && result.output.contains("Configuration OK.");
    return result;
}

} // namespace v2ray_check
