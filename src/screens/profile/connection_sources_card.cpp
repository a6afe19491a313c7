/*
 * Builds the card that lists connection sources and the dialog that adds one. The card keeps no
 * list of sources: setSources discards the old tiles and makes new ones from what it is given, and
 * clicks leave through the Actions callbacks, so a new selection shows once the owner calls
 * setSources again. The dialog holds the secret in one of two editors, picked by _hidden. Its
 * submit coroutine passes name and secret to ExternalConnectionService, then closes the dialog
 * with Accepted or shows an error in the form. Changes to the secret's height or the error text go
 * through fitToForm, which sizes the scroll area and the window together.
 */
#include "screens/profile/connection_sources_card.h"

#include "core/async_tasks.h"
#include "core/format_error.h"
#include "core/theme.h"
#include "screens/profile/profile_widgets.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <limits>

using namespace profileui;

namespace {

// Shared by the tile's border, fill, icon and check mark and by the card's header icon, so the
// selected look is changed in one place.
QColor selectionColor() { return VelinorColors::cyan(); }

// The button has no text, so the tooltip doubles as the accessible name a screen reader announces.
// The hover fill is derived from the icon's own colour, which makes the delete button hover in the
// error colour and the add button in the primary one.
QToolButton *iconButton(const QString &icon, const QString &tooltip, const QColor &color, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(VelinorIcons::icon(icon, 22, color));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 6px;"
                                         " border-radius: 8px; } QToolButton:hover { background: %1; }")
                              .arg(css(withAlpha(color, 0.12))));
    return button;
}

// One string of rules for both secret editors and the name field. The dialog appends it to the
// form's style sheet, from where it reaches the child widgets. Character 8226 is the bullet drawn
// in place of hidden password characters.
QString fieldStyle()
{
    return QStringLiteral("QLineEdit, QPlainTextEdit { color: %1; background: %2; border: 1px solid %3;"
                          " border-radius: 10px; padding: 8px 10px; font-size: 14px; }"
                          "QLineEdit:focus, QPlainTextEdit:focus { border-color: %4; }"
                          "QLineEdit { lineedit-password-character: 8226; }")
        .arg(css(textPrimary()), css(VelinorColors::surfaceLight()), css(VelinorColors::border()), css(primaryColor()));
}

} // namespace

// ---- ConnectionSourceTile ----

ConnectionSourceTile::ConnectionSourceTile(const QString &title, const QString &subtitle, bool selected,
                                           const QString &icon, std::function<void()> onRemove, QWidget *parent,
                                           int titleLines)
    : QAbstractButton(parent), _title(title), _subtitle(subtitle), _selected(selected)
{
    // Checkable so that the button's state reports the selection. The header overrides
    // nextCheckState to do nothing, so a click emits clicked but leaves the state alone until the
    // card is rebuilt with the new selection.
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title + QStringLiteral(". ") + subtitle);
    // The fixed vertical policy holds the tile at the height from sizeHint, while its width
    // follows the card.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 8, 10);
    row->setSpacing(12);
    const QColor accent = selected ? selectionColor() : VelinorColors::textSecondary();
    row->addWidget(iconSquare(icon, accent, 36, 20, this));

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleLabel = new ClampedLabel(title, titleLines, this);
    titleLabel->setObjectName(QStringLiteral("sourceTitle"));
    titleLabel->setFont(makeFont(14, 600));
    titleLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(textPrimary())));
    auto *subtitleLabel = new ClampedLabel(subtitle, 1, this);
    subtitleLabel->setObjectName(QStringLiteral("sourceSubtitle"));
    subtitleLabel->setFont(makeFont(12));
    subtitleLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(VelinorColors::textMuted())));
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);

    auto *check = new QLabel(this);
    check->setObjectName(QStringLiteral("sourceCheck"));
    check->setFixedSize(22, 22);
    check->setPixmap(VelinorIcons::pixmap(QStringLiteral("check_circle"), 22, selectionColor(), devicePixelRatioF()));
    // A hidden widget takes no room in the layout, so the texts of an unselected tile get the
    // width of the check mark as well.
    check->setVisible(selected);
    row->addWidget(check);
    // A press on a label has to count as a press on the row. The delete button is made after this
    // loop and is not a QLabel, so it keeps its own mouse events.
    for (QLabel *l : findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);

    // An empty callback marks a source that can't be removed: no button is made and removeButton()
    // stays null, which callers have to expect.
    if (onRemove) {
        _remove = iconButton(QStringLiteral("delete"), QStringLiteral("Удалить"), VelinorColors::error(), this);
        _remove->setObjectName(QStringLiteral("sourceRemove"));
        // The lambda holds its own copy of the callback, because the constructor's argument is
        // gone by the time of a click. The button consumes that click, so deleting a source
        // doesn't select it too.
        connect(_remove, &QToolButton::clicked, this, [onRemove] { onRemove(); });
        row->addWidget(_remove);
    }
}

// The height comes from the layout and so follows the fonts and the number of title lines. The
// width is a flat preference of 280 pixels: a long title is clamped instead of widening the card.
QSize ConnectionSourceTile::sizeHint() const { return QSize(280, layout()->sizeHint().height()); }
// Lets the parent layout narrow the tile down to 160 pixels whatever the texts would ask for.
QSize ConnectionSourceTile::minimumSizeHint() const { return QSize(160, layout()->minimumSize().height()); }

// Draws just the rounded background and border. The icon, labels and delete button are child
// widgets and paint themselves on top.
void ConnectionSourceTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal border = _selected ? 1.5 : 1;
    // A pen is centred on its path, so the rectangle moves in by half the pen's width. With the
    // selected border of 1.5 that is 0.75 on each side, which puts the stroke's outer edge on the
    // widget's edge instead of cutting it off.
    const QRectF r = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    p.setPen(QPen(_selected ? withAlpha(selectionColor(), 0.8) : VelinorColors::border(), border));
    p.setBrush(_selected ? withAlpha(selectionColor(), 0.12) : VelinorColors::surfaceLight());
    p.drawRoundedRect(r, 14, 14);
}

// ---- ConnectionSourcesCard ----

QString ConnectionSourcesCard::subtitleFor(const ExternalConnectionSource &source)
{
    // Kinds other than keys are labelled as a subscription, so a new kind would need its own
    // branch here.
    return (source.kind == ExternalConnectionKind::keys ? QStringLiteral("Ключи") : QStringLiteral("Подписка"))
        + QStringLiteral(" · ") + source.displayTarget();
}

ConnectionSourcesCard::ConnectionSourcesCard(Actions actions, QWidget *parent)
    : QFrame(parent), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("connectionSourcesCard"));
    setAttribute(Qt::WA_StyledBackground);
    // The rule is tied to the object name because QLabel is a QFrame too: a bare QFrame selector
    // would put the border around the labels inside the card.
    setStyleSheet(QStringLiteral("QFrame#connectionSourcesCard { background: %1; border: 1px solid %2;"
                                 " border-radius: 20px; }")
                      .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(iconSquare(QStringLiteral("hub"), selectionColor(), 40, 22, this), 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(label(QStringLiteral("Источники подключений"), makeFont(16, 700), textPrimary(), this));
    auto *subtitle = label(QStringLiteral("Подписки и ключи хранятся только на устройстве"), makeFont(12),
                           VelinorColors::textMuted(), this);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    auto *add = iconButton(QStringLiteral("add_circle_outline"), QStringLiteral("Добавить подписку или ключ"),
                           primaryColor(), this);
    add->setObjectName(QStringLiteral("external-source-add"));
    // The callback is tested at the moment of the click, so an owner may leave it unset and the
    // button then does nothing.
    connect(add, &QToolButton::clicked, this, [this] {
        if (_actions.add)
            _actions.add();
    });
    header->addWidget(add, 0, Qt::AlignTop);
    column->addLayout(header);

    _tiles = new QVBoxLayout;
    _tiles->setSpacing(8);
    column->addLayout(_tiles);
    // Shows the account's own row as selected until the owner passes the real list.
    setSources({}, std::nullopt);
}

// An activeId without a value selects the account's own tile. An id that matches none of the
// sources leaves the whole card without a selected tile.
void ConnectionSourcesCard::setSources(const QList<ExternalConnectionSource> &sources,
                                       const std::optional<QString> &activeId)
{
    // takeAt(0) hands over the first item and returns null once the layout is empty, which ends
    // the loop.
    while (QLayoutItem *item = _tiles->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // The old tile may be the one whose click is being handled: it goes later.
            w->setObjectName(QString());
            // The old tile stays a child of the card until the event loop deletes it, so it is
            // hidden at once. Its emptied name keeps a lookup by name from finding it instead of
            // the new tile.
            w->hide();
            w->deleteLater();
        }
        // The layout item is an object apart from its widget and belongs to the caller after
        // takeAt.
        delete item;
    }
    // The empty braces stand for onRemove: the account's own subscription gets no delete button.
    auto *own = new ConnectionSourceTile(QStringLiteral("Velinor"),
                                         QStringLiteral("Основная подписка · обновляется автоматически"),
                                         !activeId.has_value(), QStringLiteral("shield"), {}, this);
    own->setObjectName(QStringLiteral("external-source-velinor"));
    connect(own, &QAbstractButton::clicked, this, [this] {
        if (_actions.select)
            _actions.select(std::nullopt);
    });
    _tiles->addWidget(own);
    for (const ExternalConnectionSource &source : sources) {
        // Copied into the lambda below together with the source, so the tile's delete handler
        // depends neither on the card's members nor on the caller's list.
        auto remove = _actions.remove;
        // The managed private source lives in memory only; removing it would delete nothing.
        const bool managed = source.id.startsWith(QLatin1String(ExternalConnectionService::kManagedIdPrefix));
        std::function<void()> onRemove;
        if (!managed)
            onRemove = [remove, source] {
                if (remove)
                    remove(source);
            };
        auto *tile = new ConnectionSourceTile(
            source.name, subtitleFor(source), activeId == source.id,
            source.kind == ExternalConnectionKind::keys ? QStringLiteral("key") : QStringLiteral("link"),
            std::move(onRemove), this);
        tile->setObjectName(QStringLiteral("external-source-") + source.id);
        // `source` refers into the caller's list, which may be gone by the time of a click, so the
        // handler keeps a copy of the id.
        const QString id = source.id;
        connect(tile, &QAbstractButton::clicked, this, [this, id] {
            if (_actions.select)
                _actions.select(id);
        });
        _tiles->addWidget(tile);
    }
}

// ---- AddConnectionSourceDialog ----

namespace {
// Used both for the fixed width and for measuring wrapped text in fitToForm; the two have to agree
// or the height comes out wrong.
constexpr int kSourceDialogWidth = 480;
// A taller form scrolls inside the dialog instead of making the window grow.
constexpr int kSourceFormMaxHeight = 440;
} // namespace

AddConnectionSourceDialog::AddConnectionSourceDialog(QWidget *parent) : AddConnectionSourceDialog(parent, Options()) {}

// The base class reads objectNamePrefix before options is moved from: bases are initialised ahead
// of members. From here on the body has to use _options, not options.
AddConnectionSourceDialog::AddConnectionSourceDialog(QWidget *parent, Options options)
    : VelinorDialog(parent, QStringLiteral("Добавить подключение"), options.objectNamePrefix + QStringLiteral("-dialog")),
      _options(std::move(options))
{
    // With the default prefix, key("-name") gives "external-source-name".
    const auto key = [this](const char *suffix) { return _options.objectNamePrefix + QLatin1String(suffix); };
    setFixedWidth(kSourceDialogWidth);
    auto *scroll = new QScrollArea(this);
    _scroll = scroll;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    screen_kit::transparentViewport(scroll);
    auto *content = new QWidget;
    _form = content;
    content->setObjectName(key("-form"));
    // The selector is built from the object name, so the name has to be set before this line.
    content->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(content->objectName())
                           + fieldStyle());
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(8);

    auto *intro = label(_options.intro, makeFont(13), VelinorColors::textSecondary(), content);
    intro->setObjectName(key("-intro"));
    intro->setWordWrap(true);
    column->addWidget(intro);
    column->addSpacing(6);

    column->addWidget(label(QStringLiteral("Название"), makeFont(12, 600), VelinorColors::textMuted(), content));
    _name = new QLineEdit(content);
    _name->setObjectName(key("-name"));
    _name->setPlaceholderText(QStringLiteral("Например, личный резерв"));
    _name->setMaxLength(ExternalConnectionService::kMaxNameLength);
    column->addWidget(_name);
    _counter = label(QString(), makeFont(11), VelinorColors::textMuted(), content);
    _counter->setObjectName(key("-name-counter"));
    _counter->setAlignment(Qt::AlignRight);
    column->addWidget(_counter);
    connect(_name, &QLineEdit::textChanged, this, [this] { updateCounter(); });
    // textChanged doesn't fire for the initial empty text, so the counter's first value is set by
    // hand.
    updateCounter();

    column->addWidget(label(QStringLiteral("Ссылка или ключи"), makeFont(12, 600), VelinorColors::textMuted(), content));
    auto *secretRow = new QHBoxLayout;
    secretRow->setSpacing(6);
    _secretStack = new QStackedWidget(content);
    _secretLine = new QLineEdit(_secretStack);
    _secretLine->setObjectName(key("-secret"));
    _secretLine->setEchoMode(QLineEdit::Password);
    // The service judges the size: a longer text must reach it whole.
    _secretLine->setMaxLength(std::numeric_limits<int>::max());
    _secretLine->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    _secretText = new QPlainTextEdit(_secretStack);
    _secretText->setObjectName(key("-secret-text"));
    _secretText->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // Tab moves on to the next control instead of being typed into the secret.
    _secretText->setTabChangesFocus(true);
    _secretText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Keys and links are long runs without spaces, so a line may break at any character to stay
    // within the width.
    _secretText->setWordWrapMode(QTextOption::WrapAnywhere);
    connect(_secretText, &QPlainTextEdit::textChanged, this, [this] { updateSecretHeight(); });
    _secretStack->addWidget(_secretLine);
    _secretStack->addWidget(_secretText);
    secretRow->addWidget(_secretStack, 1);
    _eye = new QToolButton(content);
    _eye->setObjectName(key("-secret-toggle"));
    _eye->setAutoRaise(true);
    _eye->setCursor(Qt::PointingHandCursor);
    _eye->setIconSize(QSize(22, 22));
    _eye->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 6px; }"));
    connect(_eye, &QToolButton::clicked, this, [this] { setSecretHidden(!_hidden); });
    secretRow->addWidget(_eye, 0, Qt::AlignTop);
    column->addLayout(secretRow);
    _error = label(QString(), makeFont(12), VelinorColors::error(), content);
    _error->setObjectName(key("-error"));
    _error->setWordWrap(true);
    _error->hide();
    column->addWidget(_error);

    column->addSpacing(4);
    auto *note = label(_options.note, makeFont(12), VelinorColors::textMuted(), content);
    note->setObjectName(key("-note"));
    note->setWordWrap(true);
    column->addWidget(note);
    scroll->setWidget(content);
    body()->addWidget(scroll);

    QPushButton *cancel = addAction(QStringLiteral("Отмена"), ActionRole::Secondary, key("-cancel"));
    QPushButton *save = addAction(QStringLiteral("Добавить"), ActionRole::Primary, key("-save"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // A click handler can't wait for a coroutine, so submit runs detached and guards itself
    // against a second click.
    connect(save, &QPushButton::clicked, this, [this] { detachLogged(submit(), "connection_sources.submit"); });
    // Gives the eye button its first icon and tooltip and the row its height, so it has to come
    // after those widgets exist. It also moves focus to the secret, which is why the name field
    // takes focus after it.
    setSecretHidden(true);
    // The form opens on its first field.
    _name->setFocus(Qt::OtherFocusReason);
    fitToForm();
}

void AddConnectionSourceDialog::showEvent(QShowEvent *event)
{
    // Measured again before the base class handles the event, as styles and fonts may have changed
    // since construction.
    fitToForm();
    VelinorDialog::showEvent(event);
}

void AddConnectionSourceDialog::fitToForm()
{
    if (!_scroll || !_form)
        return;
    // Sizes count once the style sheets apply.
    ensurePolished();
    // Labels that wrap make the form's height depend on its width, so the usable width is worked
    // out first. With side margins of 24 pixels it would be 480 - 48 = 432.
    const QMargins margins = layout()->contentsMargins();
    const int formWidth = kSourceDialogWidth - margins.left() - margins.right();
    const int formHeight = _form->layout()->totalHeightForWidth(formWidth);
    _scroll->setFixedHeight(std::min(formHeight, kSourceFormMaxHeight));
    // Makes the layout take in the scroll area's new height before the window's total height is
    // asked for. A form of 300 pixels gets 300, one of 600 gets 440 and scrolls.
    layout()->activate();
    resize(kSourceDialogWidth, layout()->totalHeightForWidth(kSourceDialogWidth));
}

QString AddConnectionSourceDialog::name() const { return _name->text(); }

// Reads the editor that _hidden names; setSecretHidden leaves the other one empty.
QString AddConnectionSourceDialog::secret() const
{
    return _hidden ? _secretLine->text() : _secretText->toPlainText();
}

QString AddConnectionSourceDialog::errorText() const { return _error->text(); }

void AddConnectionSourceDialog::updateCounter()
{
    _counter->setText(QStringLiteral("%1/%2").arg(_name->text().size()).arg(ExternalConnectionService::kMaxNameLength));
}

void AddConnectionSourceDialog::setSecretHidden(bool hidden)
{
    // Read before _hidden changes. secret() picks the editor by that flag, so after the assignment
    // it would read the empty one and the text would be lost.
    const QString text = secret();
    _hidden = hidden;
    if (hidden) {
        _secretLine->setText(text);
        // Clearing fires textChanged, which runs updateSecretHeight; _hidden already has its new
        // value by then, so the right branch is taken.
        _secretText->clear();
    } else {
        _secretText->setPlainText(text);
        _secretLine->clear();
    }
    _secretStack->setCurrentWidget(hidden ? static_cast<QWidget *>(_secretLine) : _secretText);
    updateSecretHeight();
    // Icon and tooltip name what a click will do, not the current state: the open eye is shown
    // while the text is hidden.
    _eye->setIcon(VelinorIcons::icon(hidden ? QStringLiteral("visibility") : QStringLiteral("visibility_off"), 22,
                                     VelinorColors::textMuted()));
    _eye->setToolTip(hidden ? QStringLiteral("Показать") : QStringLiteral("Скрыть"));
    _eye->setAccessibleName(_eye->toolTip());
    (hidden ? static_cast<QWidget *>(_secretLine) : _secretText)->setFocus();
}

void AddConnectionSourceDialog::updateSecretHeight()
{
    if (_hidden) {
        _secretStack->setFixedHeight(_secretLine->sizeHint().height());
        fitToForm();
        return;
    }
    // Three to seven lines while shown.
    const int lines = qBound(3, _secretText->document()->lineCount(), 7);
    // One line of text still gets three lines of height, and twenty get seven, with the rest
    // scrolling inside the editor. At a line spacing of 18 pixels the smallest height is 3 * 18 +
    // 24 = 78.
    _secretStack->setFixedHeight(lines * QFontMetrics(_secretText->font()).lineSpacing() + 24);
    fitToForm();
}

// The dialog may be deleted during either wait, so members are reached through `self`, tested
// after each one. Each way out that leaves the dialog alive resets _submitting; without that the
// add button would stay dead.
QCoro::Task<> AddConnectionSourceDialog::submit()
{
    if (_submitting)
        co_return;
    QPointer<AddConnectionSourceDialog> self(this);
    _submitting = true;
    _error->clear();
    _error->hide();
    const QString fallback = _options.fallbackError;
    try {
        if (_options.beforeAdd) {
            QCoro::Task<bool> before = _options.beforeAdd();
            const bool proceed = co_await std::move(before);
            if (!self)
                co_return;
            // A refusal by beforeAdd isn't an error: the texts stay and the button works again.
            if (!proceed) {
                self->_submitting = false;
                co_return;
            }
        }
        // Read after beforeAdd, so what the user typed during that wait is included.
        const QString name = self->_name->text();
        const QString text = self->secret();
        co_await ExternalConnectionService::instance().add(name, text);
    } catch (const FormatError &error) {
        if (self) {
            self->_submitting = false;
            self->showError(error.message());
        }
        co_return;
    } catch (...) {
        // Anything else (the secure store refusing, a connection still up).
        if (self) {
            // With no fallback text the failure is silent, but the dialog stays open with its
            // texts for another try.
            self->_submitting = false;
            if (!fallback.isEmpty())
                self->showError(fallback);
        }
        co_return;
    }
    if (!self)
        co_return;
    self->_submitting = false;
    // A dialog the user closed during the wait has its result already, so done isn't called on it
    // again.
    if (self->isVisible())
        self->done(QDialog::Accepted);
}

// The label was hidden and took no room, so the form has to be measured again once it shows.
void AddConnectionSourceDialog::showError(const QString &text)
{
    _error->setText(text);
    _error->show();
    fitToForm();
}
