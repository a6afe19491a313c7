/*
 * Builds the three dialogs that collect a custom routing rule or a name for a rule set, plus the
 * small styled parts they share. Each constructor fills the dialog body, adds a cancel and a
 * confirm button through one helper, and connects the confirm button to a handler that reads the
 * field, hands the result over and then accepts. The rule dialogs pass a finished rule to a
 * callback, while the naming dialog writes into a shared optional that its opener reads
 * afterwards. The route chips write straight into a member of the dialog, so the handler finds the
 * latest choice there without asking the chips.
 */
#include "screens/routing/routing_rule_dialogs.h"

#include "core/theme.h"
#include "screens/routing/routing_controls.h"
#include "services/routing_service.h"
#include "widgets/velinor_icons.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace routing_dialogs {

using namespace routing_paint;

namespace {

// Also the minimum width of the name field in SaveRuleSetDialog, which does not go through
// dialogContent, so the dialogs keep a common width.
constexpr int kDialogContentWidth = 420;

// The order here is the order of the chips from left to right. Which chip starts selected is
// decided by the dialog's own _type, not by this list.
const QList<CustomRoutingType> kRouteTypes = {CustomRoutingType::proxy, CustomRoutingType::direct,
                                              CustomRoutingType::block};

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(makeFont(13, 600));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                             .arg(VelinorTheme::cssColor(VelinorColors::textSecondary())));
    return label;
}

// Returns a container already added to the dialog's body. The rule dialogs cast its layout to
// QVBoxLayout with static_cast, so the layout made here has to stay a QVBoxLayout.
QWidget *dialogContent(VelinorDialog *dialog)
{
    auto *content = new QWidget(dialog);
    content->setObjectName(QStringLiteral("dialogContent"));
    content->setFixedWidth(kDialogContentWidth);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    dialog->body()->addWidget(content);
    return content;
}

// The route chips of a rule dialog; a choice is written to `type` and shown at once.
DialogSegment<CustomRoutingType> *routeSegment(CustomRoutingType *type, QWidget *parent);

// "Отмена" closes the dialog; the returned confirm button is the caller's to connect.
QPushButton *addCancelAndConfirm(VelinorDialog *dialog, const QString &confirmText)
{
    QPushButton *cancel = dialog->addAction(QStringLiteral("Отмена"), VelinorDialog::ActionRole::Secondary,
                                            QStringLiteral("dialogCancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Callers call accept() in their own handlers, which is what lets a rule dialog stay open when
    // the value is blank.
    return dialog->addAction(confirmText, VelinorDialog::ActionRole::Primary, QStringLiteral("dialogConfirm"));
}

void focusWhenShown(QLineEdit *field)
{
    // The dialog is still under construction when this is called, so the focus request waits for
    // the event loop. The field is the timer's context object: if it is destroyed first, the
    // lambda does not run.
    QTimer::singleShot(0, field, [field] {
        field->setFocus(Qt::OtherFocusReason);
        // With the text selected, typing replaces a prefilled value such as a suggested set name.
        field->selectAll();
    });
}

} // namespace

// Takes the word from RouteBadge, so the chips in the dialogs and the badges on the screen name a
// route alike.
QString routeLabel(CustomRoutingType type) { return routing_controls::RouteBadge::routeWord(type); }

QString targetLabel(CustomRoutingTarget target)
{
    switch (target) {
    case CustomRoutingTarget::domain:
        return QStringLiteral("Домен");
    case CustomRoutingTarget::ip:
        return QStringLiteral("IP");
    case CustomRoutingTarget::process:
        return QStringLiteral("Приложение");
    }
    // Reached only by a value outside the three enumerators. A new target needs its own case
    // above, or its chip would have no text.
    return QString();
}

// Blank input gives an empty string, which ManualAppRuleDialog takes as a reason to stay open.
// RoutingScreen::_upsertRule normalises process names with the same call and flag when it looks
// for an existing rule, so the two have to change together.
QString normalizeAppRuleValue(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QString();
    return RoutingService::normalizeProcessName(trimmed, true);
}

QString exampleDomain() { return QStringLiteral("chatgpt.com"); }
QString exampleIpv4Cidr() { return QStringLiteral("1.1.1.1/32"); }

void applyInputDecoration(QLineEdit *field, const QString &hint, const QString &leadingIcon)
{
    field->setPlaceholderText(hint);
    field->setClearButtonEnabled(false);
    field->setMinimumHeight(38);
    // The hint has its own palette role; the style sheet set further down names a colour for the
    // typed text only.
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, VelinorColors::textMuted());
    field->setPalette(palette);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; border-radius: 12px;"
                                        " padding: 8px 12px; font-size: 14px; }"
                                        "QLineEdit:focus { border: none; }")
                             .arg(VelinorTheme::cssColor(VelinorColors::surfaceLight()),
                                  VelinorTheme::cssColor(textPrimary())));
    // Each call with an icon name adds another action to the field, so a field should be decorated
    // once.
    if (!leadingIcon.isEmpty())
        field->addAction(VelinorIcons::icon(leadingIcon, 18, VelinorColors::textMuted()), QLineEdit::LeadingPosition);
}

void styleChip(QPushButton *chip, bool selected)
{
    // A pill: the radius is half the fixed height (a larger one would be ignored).
    chip->setFixedHeight(32);
    // The whole sheet is replaced on each call, so switching a chip back leaves nothing of the
    // selected look. A selected chip has white text on the primary colour and turns 10% lighter
    // under the pointer; a plain one shifts from the surface colour towards the primary one.
    chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 15px;"
                                       " padding: 0 14px; font-size: 13px; font-weight: 600; }"
                                       "QPushButton:hover { background: %3; }")
                            .arg(VelinorTheme::cssColor(selected ? primaryColor() : VelinorColors::surfaceLight()),
                                 VelinorTheme::cssColor(selected ? QColor(Qt::white) : VelinorColors::textSecondary()),
                                 VelinorTheme::cssColor(selected ? primaryColor().lighter(110)
                                                                 : mix(VelinorColors::surfaceLight(), primaryColor(), 0.15))));
    // The sheet above has no selector for this property; it only records the state on the widget,
    // where it can be read without parsing colours.
    chip->setProperty("selected", selected);
}

namespace {
// The segment keeps the raw pointer and writes through it on each click, so the pointed-to value
// has to live as long as the chips. Both callers pass a member of the dialog that owns the
// segment.
DialogSegment<CustomRoutingType> *routeSegment(CustomRoutingType *type, QWidget *parent)
{
    // The callback is left empty here and set below, because it needs the pointer to the segment,
    // which does not exist until the constructor returns.
    auto *segment = new DialogSegment<CustomRoutingType>(*type, kRouteTypes, routeLabel, {}, customRoutingTypeName,
                                                         parent);
    segment->setOnChanged([segment, type](CustomRoutingType chosen) {
        *type = chosen;
        // A DialogSegment does not restyle itself on a click. Without this call the value would
        // change while the old chip stayed highlighted.
        segment->setSelected(chosen);
    });
    return segment;
}
} // namespace

// ---- EmptyHint ----

EmptyHint::EmptyHint(const QString &icon, const QString &title, const QString &message, bool compact, QWidget *parent)
    : QWidget(parent), _compact(compact)
{
    setObjectName(QStringLiteral("emptyHint"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, compact ? 10 : 24, 16, compact ? 10 : 24);
    column->setSpacing(compact ? 4 : 8);
    // This stretch and the equal one at the end keep the block in the vertical middle of whatever
    // height it gets.
    column->addStretch(1);
    const int iconSize = compact ? 26 : 40;
    auto *iconLabel = new QLabel(this);
    // The pixmap is rendered for the screen's pixel ratio, so the icon stays sharp on scaled
    // displays while the label keeps its logical size.
    iconLabel->setPixmap(VelinorIcons::pixmap(icon, iconSize, VelinorColors::textMuted(), devicePixelRatioF()));
    iconLabel->setFixedSize(iconSize, iconSize);
    column->addWidget(iconLabel, 0, Qt::AlignHCenter);
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("emptyHintTitle"));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    titleLabel->setFont(makeFont(compact ? 14 : 16, 700));
    titleLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                  .arg(VelinorTheme::cssColor(VelinorColors::textSecondary())));
    column->addWidget(titleLabel);
    QLabel *messageLabel = nullptr;
    const QFont messageFont = makeFont(compact ? 12 : 13, 400);
    if (compact) {
        // At most two lines, the second one cut with an ellipsis.
        messageLabel = new QLabel(this);
        messageLabel->setFont(messageFont);
        const QFontMetrics fm(messageFont);
        // Room for two lines plus two pixels: a line height of 16 gives 34.
        messageLabel->setFixedHeight(fm.height() * 2 + 2);
        messageLabel->setWordWrap(true);
        messageLabel->setText(message);
        // The tooltip carries the whole message, since the fixed height can hide the end of it.
        messageLabel->setToolTip(message);
    } else {
        messageLabel = new QLabel(message, this);
        messageLabel->setFont(messageFont);
        messageLabel->setWordWrap(true);
    }
    messageLabel->setObjectName(QStringLiteral("emptyHintMessage"));
    messageLabel->setProperty("fullText", message);
    messageLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    messageLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                    .arg(VelinorTheme::cssColor(VelinorColors::textMuted())));
    column->addWidget(messageLabel);
    column->addStretch(1);
}

// ---- DomainRuleDialog ----

DomainRuleDialog::DomainRuleDialog(QWidget *parent, std::function<void(CustomRoutingRule)> onAdd)
    : VelinorDialog(parent, QStringLiteral("Добавить правило"), QStringLiteral("domainRuleDialog"))
{
    QWidget *content = dialogContent(this);
    auto *column = static_cast<QVBoxLayout *>(content->layout());
    column->addWidget(caption(QStringLiteral("Домен или IP/CIDR"), content));
    _field = new QLineEdit(content);
    _field->setObjectName(QStringLiteral("ruleValueField"));
    applyInputDecoration(_field, exampleDomain() + QStringLiteral(" или ") + exampleIpv4Cidr());
    column->addWidget(_field);

    // The callback uses _targets, which is assigned only after the constructor returns. That works
    // because the constructor just styles the chips and calls nothing back; the first call comes
    // from a click.
    _targets = new DialogSegment<CustomRoutingTarget>(
        _target, {CustomRoutingTarget::domain, CustomRoutingTarget::ip}, targetLabel,
        [this](CustomRoutingTarget target) {
            _target = target;
            _targets->setSelected(target);
        },
        customRoutingTargetName, content);
    column->addWidget(_targets);
    column->addWidget(routeSegment(&_type, content));

    QPushButton *add = addCancelAndConfirm(this, QStringLiteral("Добавить"));
    connect(add, &QPushButton::clicked, this, [this, onAdd = std::move(onAdd)] {
        // Trimmed and lower-cased before the check, so "  ChatGPT.com " becomes "chatgpt.com" and
        // a field of spaces counts as empty. The target comes from the chips; the text is not
        // examined for it.
        const QString value = _field->text().trimmed().toLower();
        if (value.isEmpty())
            return;
        if (onAdd)
            onAdd(CustomRoutingRule(value, _type, _target));
        // Accepting comes after the callback, so the rule has been delivered by the time the
        // dialog reports its result.
        accept();
    });
    focusWhenShown(_field);
}

// ---- ManualAppRuleDialog ----

ManualAppRuleDialog::ManualAppRuleDialog(QWidget *parent, std::optional<RunningAppInfo> initialApp,
                                         const QString &initialValue, std::function<void(CustomRoutingRule)> onAdd)
    : VelinorDialog(parent, QStringLiteral("Добавить приложение вручную"), QStringLiteral("manualAppRuleDialog"))
{
    QWidget *content = dialogContent(this);
    auto *column = static_cast<QVBoxLayout *>(content->layout());
    column->addWidget(caption(QStringLiteral("Введите имя процесса, например stalcraft.exe"), content));
    _field = new QLineEdit(content);
    _field->setObjectName(QStringLiteral("processNameField"));
    applyInputDecoration(_field, QStringLiteral("stalcraft.exe"));
    // A given application wins over initialValue, which is used only when there is none.
    _field->setText(initialApp ? initialApp->processName : initialValue);
    column->addWidget(_field);

    column->addWidget(routeSegment(&_type, content));

    QPushButton *add = addCancelAndConfirm(this, QStringLiteral("Добавить"));
    // The application is copied into the handler, because the constructor's parameters are gone by
    // the time the button is pressed.
    connect(add, &QPushButton::clicked, this, [this, initialApp, onAdd = std::move(onAdd)] {
        const QString value = normalizeAppRuleValue(_field->text());
        if (value.isEmpty())
            return;
        CustomRoutingRule rule(value, _type, CustomRoutingTarget::process);
        if (initialApp) {
            rule.label = initialApp->displayName();
            rule.path = initialApp->path;
            rule.iconBase64 = initialApp->iconBase64;
        }
        if (onAdd)
            onAdd(rule);
        accept();
    });
    focusWhenShown(_field);
}

// ---- SaveRuleSetDialog ----

SaveRuleSetDialog::SaveRuleSetDialog(QWidget *parent, const QString &defaultName,
                                     std::shared_ptr<std::optional<QString>> outcome)
    : VelinorDialog(parent, QStringLiteral("Сохранить набор"), QStringLiteral("saveRuleSetDialog"))
{
    auto *field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("ruleSetNameField"));
    applyInputDecoration(field, QStringLiteral("Например: Работа, Игры, Telegram"));
    field->setText(defaultName);
    field->setMinimumWidth(kDialogContentWidth);
    body()->addWidget(field);
    QPushButton *save = addCancelAndConfirm(this, QStringLiteral("Сохранить"));
    // The handler holds its own share of the outcome, so writing is possible whatever the opener
    // has done with its copy. A blank name is stored as an empty string and still closes the
    // dialog; RoutingScreen::_saveCurrentRulesAsSet treats it like a cancelled one.
    connect(save, &QPushButton::clicked, this, [this, field, outcome] {
        *outcome = field->text().trimmed();
        accept();
    });
    focusWhenShown(field);
}

} // namespace routing_dialogs
