/*
 * Builds the themed dialog frame and lets coroutine code wait for its answer without a nested
 * event loop. The constructor stacks an optional heading, a body layout and a button row, and
 * callers fill the last two before opening. result() opens the dialog and suspends on
 * DialogOutcome, whose shared state is reached from two signals: finished stores the code,
 * destroyed covers a dialog that goes away unanswered. confirm() puts these pieces together for a
 * yes/no question.
 */
#include "widgets/velinor_dialog.h"

#include "core/async_tasks.h"
#include "core/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <coroutine>
#include <memory>
#include <utility>

VelinorDialog::VelinorDialog(QWidget *parent, const QString &title, const QString &objectName) : QDialog(parent)
{
    // The style sheet below selects by this name, so background and border stay off dialogs nested
    // under this one.
    setObjectName(objectName);
    // Modal to the main window, its title bar with a close button only: the
    // heading stands in the dialog, the title bar just names the application.
    setWindowFlags(kTitleBarFlags | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Velinor"));
    // The window title holds just the application's name, so assistive tools get the heading from
    // here.
    setAccessibleName(title);
    setModal(true);
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(360);
    setStyleSheet(QStringLiteral("QDialog#%1 { background: %2; border: 1px solid %3; }")
                      .arg(objectName, VelinorTheme::cssColor(VelinorColors::surface()),
                           VelinorTheme::cssColor(VelinorColors::border())));
    auto *column = new QVBoxLayout(this);
    // The height is fitted to the width when shown (see showEvent): the minimum
    // sizes of wrapping rows, taken at their narrowest, would make it too tall.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(14);
    if (!title.isEmpty()) {
        auto *heading = new QLabel(title, this);
        heading->setObjectName(QStringLiteral("dialogTitle"));
        heading->setTextFormat(Qt::PlainText);
        heading->setWordWrap(true);
        heading->setStyleSheet(QStringLiteral("color: white; font-size: 18px; font-weight: 700;"));
        column->addWidget(heading);
    }
    _body = new QVBoxLayout();
    _body->setSpacing(10);
    column->addLayout(_body, 1);
    _actions = new QHBoxLayout();
    _actions->setSpacing(8);
    // The leading stretch pushes buttons to the right edge; they then stand left to right in the
    // order of the addAction calls.
    _actions->addStretch();
    column->addLayout(_actions);
}

// Call it before the dialog is opened: Qt hides a visible widget when its window flags change.
void VelinorDialog::setDismissible(bool dismissible)
{
    setWindowFlags(dismissible ? kTitleBarFlags | Qt::WindowCloseButtonHint : kTitleBarFlags);
}

QPushButton *VelinorDialog::addAction(const QString &text, ActionRole role, const QString &objectName)
{
    auto *button = new QPushButton(text, this);
    if (!objectName.isEmpty())
        button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(36);
    QString style;
    switch (role) {
    case ActionRole::Primary:
        style = QStringLiteral("QPushButton { background: %1; color: #0B1220; border: none; border-radius: 10px;"
                               " padding: 6px 16px; font-weight: 700; } QPushButton:disabled { background: %2; color: %3; }")
                    .arg(VelinorTheme::cssColor(VelinorColors::cyan()),
                         VelinorTheme::cssColor(VelinorColors::surfaceLight()),
                         VelinorTheme::cssColor(VelinorColors::textMuted()));
        // Makes Enter press this button; the other two roles leave the default unset.
        button->setDefault(true);
        break;
    case ActionRole::Destructive:
        style = VelinorTheme::destructiveButtonStyle();
        break;
    case ActionRole::Secondary:
        style = QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 6px 12px; }")
                    .arg(VelinorTheme::cssColor(VelinorColors::textSecondary()));
        break;
    }
    button->setStyleSheet(style);
    _actions->addWidget(button);
    return button;
}

void VelinorDialog::showEvent(QShowEvent *event)
{
    // As tall as the content needs at the dialog's width: no spare height to
    // spread between the rows or above the buttons.
    ensurePolished();
    // Brings the layout up to date first, so the height below counts rows added since
    // construction.
    layout()->activate();
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalSizeHint().height();
    if (height > 0) {
        setMinimumHeight(height);
        resize(width(), height);
    }
    QDialog::showEvent(event);
}

namespace {

// Resumes its waiter with the dialog's result code a turn after the dialog
// finishes, or with Rejected once a dialog destroyed unanswered is gone.
class DialogOutcome {
public:
    explicit DialogOutcome(QDialog *dialog) : _dialog(dialog) {}

    // A dialog already gone means no suspension: await_resume then returns the initial Rejected.
    bool await_ready() const noexcept { return _dialog.isNull(); }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        // The handlers share ownership of the state, since they can outlive this awaiter, which
        // sits in the waiting coroutine's frame.
        auto state = _state;
        state->waiter = waiter;
        QDialog *dialog = _dialog.data();
        QObject::connect(dialog, &QDialog::finished, dialog, [state, dialog](int code) {
            // The first code counts; a repeated finished signal changes nothing.
            if (state->answered)
                return;
            state->answered = true;
            state->code = code;
            // Queued, so the waiter runs after the other finished handlers have returned. If the
            // dialog dies before that turn, the queued call is dropped and the destroyed handler
            // resumes the waiter with the code stored above.
            QMetaObject::invokeMethod(dialog, [state] { state->resume(); }, Qt::QueuedConnection);
        });
        // No context: the connection goes with the dialog. The waiter resumes
        // once the dialog and what was destroyed with it are gone.
        QObject::connect(dialog, &QObject::destroyed, [state] {
            // Taking the handle out leaves it empty, so the two paths cannot both resume one
            // coroutine.
            if (auto resumed = std::exchange(state->waiter, {}))
                resumeAfterDestruction(resumed);
        });
    }

    int await_resume() const noexcept { return _state->code; }

private:
    struct State {
        std::coroutine_handle<> waiter;
        bool answered = false;
        int code = QDialog::Rejected;

        void resume()
        {
            if (auto resumed = std::exchange(waiter, {}))
                resumed.resume();
        }
    };

    QPointer<QDialog> _dialog;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace

QCoro::Task<int> VelinorDialog::result()
{
    // The dialog can be destroyed while this coroutine is suspended, so members must not be
    // touched after the await without checking self.
    QPointer<VelinorDialog> self(this);
    open();
    const int code = co_await DialogOutcome(this);
    if (self)
        self->deleteLater();
    co_return code;
}

// Takes the options by value: the coroutine frame needs its own copy across the suspension.
QCoro::Task<bool> VelinorDialog::confirm(QWidget *parent, Confirm options)
{
    auto *dialog = new VelinorDialog(parent, options.title, options.objectName);
    if (!options.text.isEmpty()) {
        auto *text = new QLabel(options.text, dialog);
        text->setObjectName(QStringLiteral("dialogText"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;")
                                .arg(VelinorTheme::cssColor(VelinorColors::textSecondary())));
        dialog->body()->addWidget(text);
    }
    QPushButton *cancel = dialog->addAction(options.cancelText, ActionRole::Secondary, QStringLiteral("dialogCancel"));
    QPushButton *accept = dialog->addAction(options.confirmText,
                                            options.destructive ? ActionRole::Destructive : ActionRole::Primary,
                                            QStringLiteral("dialogConfirm"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    // The dialog may already be scheduled for deletion here, so nothing uses the pointer
    // afterwards.
    const int code = co_await dialog->result();
    // Cancel, the close button and destruction without an answer arrive as Rejected and give
    // false.
    co_return code == QDialog::Accepted;
}
