// The sign-in screen at "/login": sign-in through the bot with a login session
// (QR code, buttons that open the bot, polling every 2 seconds) or with a
// one-time code in a dialog. Sign-in links handed over on the "velinor/routing"
// channel switch it to that session; coming back to the foreground polls again.
#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include "widgets/velinor_dialog.h"
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AuthService;
class QLabel;
class QPushButton;
class QTimer;
class QrCodeView;
class BusyIndicator;


class LoginScreen : public QWidget {
    Q_OBJECT
public:
    explicit LoginScreen(QWidget *parent = nullptr);
    ~LoginScreen() override;

    // State, for tests and the views.
    std::optional<QString> sessionId() const { return _sessionId; }
    std::optional<QString> error() const { return _error; }
    bool isBusy() const { return _busy; }
    bool isPollInFlight() const { return _pollInFlight; }
    bool isPollTimerActive() const;
    // The dialog while it is open.
    VelinorDialog *codeDialog() const { return _codeDialog; }

    // The links of session id S: the session's own when the backend sent one,
    // otherwise built from S (only when S is a well-formed session id).
    std::optional<QUrl> _telegramBridgeLink(const QString &sessionId) const;
    std::optional<QUrl> _telegramDeepLink(const QString &sessionId) const;
    std::optional<QUrl> _telegramWebLink(const QString &sessionId) const;

    QCoro::Task<> _startLoginFlow();
    void _startPolling();
    QCoro::Task<> _pollOnce();
    QCoro::Task<> _openTelegramAuth(QString sessionId);
    QCoro::Task<> _openTelegramWebAuth(QString sessionId);
    void _copyTelegramAuthLink();
    void _handleNativeMethodCall(const QString &method, const QVariant &argument);
    void _handleAuthLink(const QVariant &argument);
    void _onResumed();
    QCoro::Task<> _showActivationCodeDialog();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildViews();
    QWidget *buildWaitingCard();
    void render();
    void pollTick();
    void runEntranceAnimation();

    std::shared_ptr<AuthService> _auth;
    bool _busy = false;
    bool _pollInFlight = false;
    std::optional<QString> _sessionId;
    std::optional<QUrl> _bridgeLink;
    std::optional<QUrl> _deepLink;
    std::optional<QUrl> _webLink;
    std::optional<QString> _error;
    QTimer *_pollTimer = nullptr;
    QPointer<VelinorDialog> _codeDialog;
    bool _entranceShown = false;
    bool _waitingShown = false;

    // Views.
    QWidget *_logo = nullptr;
    QWidget *_title = nullptr;
    QWidget *_subtitle = nullptr;
    QWidget *_startView = nullptr;
    QWidget *_chips = nullptr;
    QPushButton *_telegramButton = nullptr;
    BusyIndicator *_telegramBusy = nullptr;
    QPushButton *_codeButton = nullptr;
    QWidget *_waitingCard = nullptr;
    QrCodeView *_qr = nullptr;
    BusyIndicator *_pollProgress = nullptr;
    QLabel *_errorNotice = nullptr;
    QPushButton *_restartButton = nullptr;
};
