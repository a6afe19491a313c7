// The client's dialog: a themed QDialog with a title, a body and a row of
// actions. Dialogs open window-modal without a nested event loop; callers
// await `result()`.
#pragma once

#include <QDialog>
#include <qcoro/qcorotask.h>

class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

class VelinorDialog : public QDialog {
    Q_OBJECT
public:
    enum class ActionRole { Primary, Secondary, Destructive };

    VelinorDialog(QWidget *parent, const QString &title, const QString &objectName);

    // The title bar's close button; off for a dialog that only its own
    // buttons may end.
    void setDismissible(bool dismissible);

    QVBoxLayout *body() const { return _body; }
    // Adds a button to the action row. Nothing is connected: use `accept`,
    // `reject` or `done` from the caller.
    QPushButton *addAction(const QString &text, ActionRole role, const QString &objectName = QString());

    // Opens the dialog (window-modal) and resolves with its result code once
    // it is closed. The dialog deletes itself afterwards.
    QCoro::Task<int> result();

    struct Confirm {
        QString title;
        QString text;
        QString confirmText;
        QString cancelText = QStringLiteral("Отмена");
        bool destructive = false;
        QString objectName = QStringLiteral("confirmDialog");
    };
    // A yes/no question; true only when the confirm button was pressed.
    static QCoro::Task<bool> confirm(QWidget *parent, Confirm options);

protected:
    void showEvent(QShowEvent *event) override;

private:
    static constexpr Qt::WindowFlags kTitleBarFlags{Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint};

    QVBoxLayout *_body = nullptr;
    QHBoxLayout *_actions = nullptr;
};
