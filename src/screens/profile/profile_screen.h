// The account screen: who is signed in and the state of the subscription, the
// subscription key card, the connection sources card and the account menu
// (tariffs, referral programme, support, about, launch at start-up, update
// check, sign-out).
#pragma once

#include "models/account_models.h"
#include "services/external_connection_service.h"

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiService;
class ConnectionSourcesCard;
class QFrame;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class SubscriptionKeysCard;

// A painted on/off switch whose value is set by its owner: a click only asks
// for the other value.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    bool value() const { return _value; }
    void setValue(bool value);
    QSize sizeHint() const override { return QSize(46, 26); }

Q_SIGNALS:
    void changeRequested(bool wanted);

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    bool _value = false;
};

// A menu row: the icon in a tinted square, the title and a chevron.
class ProfileMenuItem : public QAbstractButton {
    Q_OBJECT
public:
    ProfileMenuItem(const QString &icon, const QString &title, std::function<void()> action, const QColor &color,
                    QWidget *parent = nullptr);
    QString title() const { return _title; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _title;
    QString _icon;
    QColor _color;
};

// The launch-at-start-up row: a tap on the switch or anywhere else on the row
// asks for the other value.
class ProfileSwitchMenuItem : public QAbstractButton {
    Q_OBJECT
public:
    ProfileSwitchMenuItem(bool value, std::function<void(bool)> onChanged, const QColor &color,
                          QWidget *parent = nullptr);
    ToggleSwitch *toggle() const { return _switch; }
    void setValue(bool value);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ToggleSwitch *_switch = nullptr;
    QColor _color;
};

class ProfileScreen : public QWidget {
    Q_OBJECT
public:
    explicit ProfileScreen(QWidget *parent = nullptr);
    ~ProfileScreen() override;

    bool isLoading() const { return _loading; }
    const std::optional<UserModel> &user() const { return _user; }
    qint64 userId() const { return _userId; }
    bool qrShown() const { return _qrShown; }
    bool launchAtStartup() const { return _launchAtStartup; }
    const QList<ExternalConnectionSource> &sources() const { return _sources; }
    const std::optional<QString> &activeSourceId() const { return _activeSourceId; }

    QCoro::Task<> _load();
    QCoro::Task<> _loadStartupStatus();
    QCoro::Task<> _toggleStartup(bool wanted);
    QCoro::Task<> _logout();
    QCoro::Task<> _checkForUpdates();
    void _showAbout();

    void _copyLink(const QString &link, const QString &label);
    void _copySubLink();
    QCoro::Task<> _shareSubLink();
    QString _recommendedSubscriptionLink() const;
    QCoro::Task<> _loadExternalSources();
    QCoro::Task<> _selectExternalSource(std::optional<QString> id);
    QCoro::Task<> _removeExternalSource(ExternalConnectionSource source);
    QCoro::Task<> _showAddExternalSourceDialog();

    // The detail line under the chips ("До 5.03.2026  ·  12 дней", ...); empty
    // when none applies.
    static QString detailLine(const std::optional<UserModel> &user, const QDateTime &now);

private:
    void _rebuildBody(bool animate);
    QWidget *_buildHeader();
    QWidget *_buildSubCard(const std::optional<SubscriptionModel> &subscription, bool active, bool unlimited);
    QWidget *_buildMenu(bool active);
    ConnectionSourcesCard *_buildConnectionSourcesCard();
    void _toggleQr();

    ApiService &_api; // the process's backend client
    bool _loading = true;
    std::optional<UserModel> _user;
    qint64 _userId = 0;
    bool _qrShown = false;
    bool _launchAtStartup = false;
    QList<ExternalConnectionSource> _sources;
    std::optional<QString> _activeSourceId;

    QStackedWidget *_stack = nullptr;
    QWidget *_progress = nullptr;
    QScrollArea *_scroll = nullptr;
    QPointer<QWidget> _content;
    QPointer<SubscriptionKeysCard> _keysCard;
    QPointer<ConnectionSourcesCard> _sourcesCard;
    QPointer<ProfileSwitchMenuItem> _startupItem;
};
