// The payment screen: the waiting room of a payment. It opens the payment
// page in the browser and asks for the profile every 5 seconds until the
// subscription has become active or been extended since the screen opened
// (or, when the opening read failed, since the profile the client last kept).
#pragma once

#include "models/account_models.h"

#include <QPointer>
#include <chrono>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiService;
class QLabel;
class QVariantAnimation;

// What the payment check compares: whether the subscription is active and
// until when.
struct SubscriptionMark {
    bool active = false;
    std::optional<QDateTime> expiry;

    static SubscriptionMark of(const UserModel &user);
    // Paid during the screen: active now and either not active before or
    // running to a later expiry than before.
    static bool paymentCompleted(const SubscriptionMark &before, const SubscriptionMark &now);
};

class PaymentWebviewScreen : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString url READ url CONSTANT)
    Q_PROPERTY(QString method READ method CONSTANT)
    Q_PROPERTY(int days READ days CONSTANT)
public:
    static constexpr std::chrono::milliseconds kPollInterval{5000};

    PaymentWebviewScreen(const QString &url, const QString &method, int days, QWidget *parent = nullptr);
    ~PaymentWebviewScreen() override;

    QString url() const { return _url; }
    QString method() const { return _method; }
    int days() const { return _days; }

    bool succeeded() const { return _succeeded; }
    int pollCount() const { return _pollCount; }
    bool isPolling() const { return _pollTimer.isActive(); }

    static QString _methodEmoji(const QString &method);
    static QString _methodLabel(const QString &method);
    // The address handed to the browser: the url when it is https with a
    // host, otherwise the support bot.
    static QUrl _pageAddress(const QString &url);

    QCoro::Task<> _openInBrowser();
    void _startPolling();
    void _onPaymentSuccess();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void tick();
    QCoro::Task<> fetchProfile(bool baseline);
    void refreshChip();

    QString _url;
    QString _method;
    int _days = 0;

    ApiService &_api; // the process's backend client
    bool _started = false;
    bool _succeeded = false;
    int _pollCount = 0;
    QTimer _pollTimer;
    // One profile request at a time: a tick while one runs sends nothing.
    bool _requestInFlight = false;
    // The subscription as it stood when the screen opened: the first live
    // profile, read at opening and, while none has come, on every check.
    std::optional<SubscriptionMark> _baseline;
    // The cached profile's subscription, kept when the opening read failed.
    std::optional<SubscriptionMark> _lastKnown;

    QLabel *_chipText = nullptr;
    QWidget *_badge = nullptr;
    QVariantAnimation *_pulse = nullptr;
};

using PaymentScreen = PaymentWebviewScreen;
