// The plans screen: tariffs from the backend (or four built-in ones), the
// payment method, prices in roubles or USDT with the monthly-rate comparison,
// and the invoice request that leads to the payment screen.
#pragma once

#include "models/account_models.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiService;
class BusyIndicator;
class QLabel;
class QPushButton;
class QToolButton;
class QVariantAnimation;

// One payment method.
struct _PaymentMethod {
    QString id;
    QString icon;
    QString label;
    QString subtitle;

    static const QList<_PaymentMethod> &all();
    QColor accent() const;
};

// One plan as a selectable card.
class _PlanCard : public QAbstractButton {
    Q_OBJECT
public:
    _PlanCard(const PlanModel &plan, QWidget *parent = nullptr);

    const PlanModel &plan() const { return _plan; }
    bool isSelected() const { return _selected; }
    // Shows the plan in the method's currency against the reference plan.
    void setState(const QString &method, const PlanModel &reference, bool selected, bool twoPerRow);

    // The monthly-rate price of the plan in the method's currency, when shown.
    static std::optional<double> _compareAtPrice(const PlanModel &plan, const PlanModel &reference,
                                                 const QString &method);
    static QString _formatPrice(double value, const QString &method);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void nextCheckState() override {}

private:
    void fitPrice();
    QColor accent() const;

    PlanModel _plan;
    bool _selected = false;
    qreal _selection = 0; // animated 0..1
    QLabel *_name;
    QLabel *_check;
    QLabel *_price;
    QLabel *_meta;
    QLabel *_badge;
    QLabel *_hit;
    QLabel *_compareAt;
    QLabel *_saving;
    QWidget *_chips;
    QVariantAnimation *_animation;
};

// The plan cards, two per row from 620 px on, one per row below.
class _PlanGrid : public QWidget {
    Q_OBJECT
public:
    explicit _PlanGrid(QWidget *parent = nullptr);
    void setCards(QList<_PlanCard *> cards);
    const QList<_PlanCard *> &cards() const { return _cards; }
    bool twoPerRow() const { return width() >= 620; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void layoutChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();
    QList<_PlanCard *> _cards;
    bool _lastTwo = false;
};

class _MethodButton : public QAbstractButton {
    Q_OBJECT
public:
    _MethodButton(const _PaymentMethod &method, QWidget *parent = nullptr);
    void setChosen(bool chosen);
    void setShowSubtitle(bool show);
    bool isChosen() const { return _chosen; }
    QSize sizeHint() const override { return QSize(100, 76); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    void refresh();
    _PaymentMethod _method;
    bool _chosen = false;
    QLabel *_icon;
    QLabel *_label;
    QLabel *_subtitle;
};

class PlansScreen : public QWidget {
    Q_OBJECT
public:
    explicit PlansScreen(QWidget *parent = nullptr);
    ~PlansScreen() override;

    QString method() const { return _method; }
    const std::optional<PlanModel> &selectedPlan() const { return _selected; }
    const QList<PlanModel> &plans() const { return _plans; }
    bool isLoading() const { return _loading; }
    bool isPaying() const { return _paying; }
    _PlanCard *planCard(const QString &id) const;
    _MethodButton *methodButton(const QString &id) const;

    void chooseMethod(const QString &id);
    void selectPlan(const QString &id);

    QCoro::Task<> _loadPlans();
    QCoro::Task<> _pay();

    static QList<PlanModel> _fallbackPlans();
    // Plans with an id and at least one day, by days (stable).
    static QList<PlanModel> _keptPlans(const QList<PlanModel> &reply);
    static PlanModel _selectInitialPlan(const QList<PlanModel> &plans, const std::optional<QString> &currentId);
    static PlanModel _referencePlan(const QList<PlanModel> &plans);
    static QString _priceFor(const PlanModel &plan, const QString &method);
    static QString _money(double value);
    // The address and invoice id for the payment screen from an invoice reply.
    struct Invoice {
        QString url;
        QString invoiceId;
    };
    static Invoice _invoiceFrom(const std::optional<Json> &reply);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildCards();
    void refreshCards();
    void refreshMethods();
    void refreshPayButton();
    void refreshLoading();

    ApiService &_api; // the process's backend client
    QString _method = QStringLiteral("card");
    std::optional<PlanModel> _selected;
    QList<PlanModel> _plans;
    bool _loading = true;
    bool _paying = false;
    bool _started = false;

    QToolButton *_refresh = nullptr;
    QWidget *_loadingBlock = nullptr;
    _PlanGrid *_grid = nullptr;
    QList<_MethodButton *> _methods;
    QWidget *_methodRow = nullptr;
    QPushButton *_payButton = nullptr;
    BusyIndicator *_paySpinner = nullptr;
};
