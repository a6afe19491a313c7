// The account's key card: the one key to import into a VPN client with copy,
// share and QR actions, and the further keys of the subscription under an
// expandable section.
#pragma once

#include "models/account_models.h"

#include <QAbstractButton>
#include <QFrame>
#include <QList>
#include <QPushButton>
#include <functional>
#include <optional>

class QLabel;
class QrCodeView;
class QVBoxLayout;

// An outlined button with an icon before its label; disabled without an action.
class SubscriptionKeyButton : public QPushButton {
    Q_OBJECT
public:
    SubscriptionKeyButton(const QString &icon, const QString &label, std::function<void()> action,
                          QWidget *parent = nullptr);
};

// A tile of fixed width with a tinted icon at the top and a label of at most two
// lines at the bottom; a tap runs the action when the link is not empty.
class SubscriptionKeyActionCard : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kWidth = 154;

    SubscriptionKeyActionCard(const QString &label, const QString &link, const QString &icon,
                              std::function<void()> action, QWidget *parent = nullptr);
    const QString &link() const { return _link; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _label;
    QString _link;
    QString _icon;
};

// A titled section that shows its content only while expanded.
class ExpandableSection : public QFrame {
    Q_OBJECT
public:
    ExpandableSection(const QString &title, const QString &subtitle, QWidget *content, QWidget *parent = nullptr);
    bool isExpanded() const { return _expanded; }
    void setExpanded(bool expanded);
    QAbstractButton *header() const { return _header; }

private:
    QAbstractButton *_header = nullptr;
    QWidget *_content = nullptr;
    QLabel *_chevron = nullptr;
    bool _expanded = false;
};

class SubscriptionKeysCard : public QFrame {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> toggleQr;
        std::function<void()> copyMain;
        std::function<void()> shareMain;
        std::function<void(const QString &link, const QString &label)> copyLink;
    };

    struct FurtherKey {
        QString label;
        QString link;
        QString icon;
    };

    SubscriptionKeysCard(const SubscriptionModel &subscription, bool qrShown, Actions actions,
                         QWidget *parent = nullptr);

    // Shows or hides the QR code without rebuilding the card.
    void setQrShown(bool shown);

    // The key to import: the unified profile link when the advanced profile is
    // on and that link is set, else the subscription link; empty without one.
    static QString recommendedLink(const std::optional<SubscriptionModel> &subscription);
    static bool usesUnifiedProfile(const SubscriptionModel &subscription);
    // The further keys to list, in display order.
    static QList<FurtherKey> furtherKeys(const SubscriptionModel &subscription);

private:
    void updateQr();

    QString _mainLink;
    bool _qrShown = false;
    QPushButton *_qrButton = nullptr;
    QWidget *_qrPlate = nullptr;
    QrCodeView *_qr = nullptr;
};
