// The connection sources card: the account's own subscription first, then the
// sources the user added on this device; and the dialog that adds a source.
#pragma once

#include "services/external_connection_service.h"
#include "widgets/velinor_dialog.h"

#include <QAbstractButton>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

// One source row: icon, title over subtitle, a check mark when selected and a
// delete button when it can be removed.
class ConnectionSourceTile : public QAbstractButton {
    Q_OBJECT
public:
    // The title takes at most `titleLines` lines.
    ConnectionSourceTile(const QString &title, const QString &subtitle, bool selected, const QString &icon,
                         std::function<void()> onRemove, QWidget *parent = nullptr, int titleLines = 1);
    bool isSelected() const { return _selected; }
    QString title() const { return _title; }
    QString subtitle() const { return _subtitle; }
    QToolButton *removeButton() const { return _remove; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    QString _title;
    QString _subtitle;
    bool _selected;
    QToolButton *_remove = nullptr;
};

class ConnectionSourcesCard : public QFrame {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> add;
        // None selects the account's own subscription.
        std::function<void(std::optional<QString> id)> select;
        std::function<void(const ExternalConnectionSource &source)> remove;
    };

    ConnectionSourcesCard(Actions actions, QWidget *parent = nullptr);

    // Replaces the listed sources and the selection.
    void setSources(const QList<ExternalConnectionSource> &sources, const std::optional<QString> &activeId);

    // "Ключи · 2 ключей" or "Подписка · host".
    static QString subtitleFor(const ExternalConnectionSource &source);

private:
    Actions _actions;
    QVBoxLayout *_tiles = nullptr;
};

// The add dialog: a name with a 40-character counter, the link or keys (hidden
// behind "•" until the eye button shows them) and the service's error under
// the field. "Добавить" hands both texts to the service, once at a time; the
// dialog closes with Accepted once the source is saved.
class AddConnectionSourceDialog : public VelinorDialog {
    Q_OBJECT
public:
    // What differs between the places that add a source; the defaults are the account screen's.
    struct Options {
        QString intro = QStringLiteral(
            "Вставь HTTPS-ссылку подписки или один/несколько ключей VLESS, Shadowsocks, Hysteria2.");
        QString note = QStringLiteral("Данные сохраняются в защищённом хранилище системы и не отправляются в Velinor.");
        // Object names are this prefix followed by "-dialog", "-name", "-secret", "-save", ...
        QString objectNamePrefix = QStringLiteral("external-source");
        // Runs before the service is asked: false leaves the dialog as it is;
        // an exception is a failure of the addition.
        std::function<QCoro::Task<bool>()> beforeAdd;
        // Shown under the text field when the addition fails for another reason
        // than the service's validation; empty shows nothing.
        QString fallbackError;
    };

    explicit AddConnectionSourceDialog(QWidget *parent);
    AddConnectionSourceDialog(QWidget *parent, Options options);

    QString name() const;
    QString secret() const;
    bool isSecretHidden() const { return _hidden; }
    QString errorText() const;

    void setSecretHidden(bool hidden);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> submit();
    void showError(const QString &text);
    void updateCounter();
    void updateSecretHeight();
    // The form's scroll area as tall as the form (up to a limit), so that the
    // buttons follow right below it.
    void fitToForm();

    QScrollArea *_scroll = nullptr;
    QWidget *_form = nullptr;
    QLineEdit *_name = nullptr;
    QLabel *_counter = nullptr;
    QStackedWidget *_secretStack = nullptr;
    QLineEdit *_secretLine = nullptr;
    QPlainTextEdit *_secretText = nullptr;
    QToolButton *_eye = nullptr;
    QLabel *_error = nullptr;
    Options _options;
    bool _hidden = true;
    bool _submitting = false;
};
