#include "platform/host_resolver.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <optional>
#include <qcoro/qcorosignal.h>

namespace {

// Receives the answer of one QHostInfo lookup as a signal to await.
class HostLookupReceiver : public QObject {
    Q_OBJECT
public:
    void deliver(const QHostInfo &info)
    {
        answer = info;
        Q_EMIT answered();
    }
    std::optional<QHostInfo> answer;
Q_SIGNALS:
    void answered();
};

class SystemHostResolver final : public HostResolver {
public:
    QCoro::Task<QStringList> lookupIpv4(QString host) override { return lookupFamily(std::move(host), true); }
    QCoro::Task<QStringList> lookup(QString host) override { return lookupFamily(std::move(host), false); }

private:
    static QCoro::Task<QStringList> lookupFamily(QString host, bool ipv4Only)
    {
        // Lives with this frame; the answer always comes (the system resolver
        // has its own time limits), so the frame always ends.
        HostLookupReceiver receiver;
        QHostInfo::lookupHost(host, &receiver, &HostLookupReceiver::deliver);
        if (!receiver.answer)
            co_await qCoro(&receiver, &HostLookupReceiver::answered);
        const QHostInfo info = *receiver.answer;
        if (info.error() != QHostInfo::NoError)
            throw HostLookupError(info.errorString());
        QStringList addresses;
        for (const QHostAddress &address : info.addresses())
            if (!ipv4Only || address.protocol() == QAbstractSocket::IPv4Protocol)
                addresses << address.toString();
        co_return addresses;
    }
};

} // namespace

std::shared_ptr<HostResolver> HostResolver::system() { return std::make_shared<SystemHostResolver>(); }

#include "host_resolver.moc"
