#include "widgets/velinor_dialog.h"

#include "core/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

VelinorDialog::VelinorDialog(QWidget *parent, const QString &title, const QString &objectName) : QDialog(parent)
{
    setObjectName(objectName);
    setWindowTitle(title);
    setModal(true);
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(360);
    setStyleSheet(QStringLiteral("QDialog#%1 { background: %2; border: 1px solid %3; }")
                      .arg(objectName, VelinorTheme::cssColor(VelinorColors::surface()),
                           VelinorTheme::cssColor(VelinorColors::border())));
    auto *column = new QVBoxLayout(this);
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
    _actions->addStretch();
    column->addLayout(_actions);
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

QCoro::Task<int> VelinorDialog::result()
{
    QPointer<VelinorDialog> self(this);
    open();
    const int code = co_await qCoro(this, &QDialog::finished);
    if (self)
        self->deleteLater();
    co_return code;
}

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
    const int code = co_await dialog->result();
    co_return code == QDialog::Accepted;
}
