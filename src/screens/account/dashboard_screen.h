// The dashboard: the balance, the subscription's state with the days left, an
// offer to buy without an active subscription, the tariffs and four quick
// actions. It runs one silent update check after its first frame.
#pragma once

#include "models/account_models.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiService;
class BusyIndicator;
class QLabel;
class QToolButton;
class QVBoxLayout;

// The subscription's progress: full when unlimited, else days over 30.
class _StatusProgress : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double progress READ progress)
public:
    explicit _StatusProgress(double progress, QWidget *parent = nullptr);
    double progress() const { return _progress; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _progress;
};

class _PlanTile : public QAbstractButton {
    Q_OBJECT
public:
    _PlanTile(const PlanModel &plan, QWidget *parent = nullptr);
    static QString daysText(qint64 days);
    // The shortest decimal that reads back as the same number, always with a
    // fractional part (2.0, 1.5, 0.99).
    static QString usdtText(double value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}
};

class _QuickAction : public QAbstractButton {
    Q_OBJECT
public:
    _QuickAction(const QString &emoji, const QString &label, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}
};

class _ShimmerCard : public QWidget {
    Q_OBJECT
public:
    explicit _ShimmerCard(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal _phase = 0;
};

class DashboardScreen : public QWidget {
    Q_OBJECT
public:
    explicit DashboardScreen(QWidget *parent = nullptr);
    ~DashboardScreen() override;

    const std::optional<UserModel> &user() const { return _user; }
    const QList<PlanModel> &plans() const { return _plans; }
    bool isLoading() const { return _loading; }
    bool isRefreshing() const { return _refreshing > 0; }

    // The balance pill's text: rounded half away from zero, " ₽".
    static QString balanceText(const std::optional<UserModel> &user);

    QCoro::Task<> _load();
    // The refresh control's reload: the shown data stays until the new data
    // is there; the control shows progress meanwhile.
    QCoro::Task<> _refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    void updateRefreshControl();
    QWidget *_buildAppBar();
    QWidget *_buildStatusCard(bool active, const std::optional<SubscriptionModel> &subscription);
    QWidget *_buildNoPlanCard();
    QWidget *_buildPlansSection();
    QWidget *_buildQuickActionsGrid();

    ApiService &_api; // the process's backend client
    std::optional<UserModel> _user;
    QList<PlanModel> _plans;
    bool _loading = true;
    bool _started = false;
    int _refreshing = 0;

    QVBoxLayout *_list = nullptr;
    QWidget *_content = nullptr;
    QLabel *_balance = nullptr;
    QToolButton *_refreshButton = nullptr;
    BusyIndicator *_refreshSpinner = nullptr;
};
