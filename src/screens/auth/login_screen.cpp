/*
 * Signs a user in through a Telegram bot or, as a second way, with a one-time code typed into a
 * dialog. The bot way asks the service for a session, opens a link that carries the session id and
 * then polls until the service gives a result, a failure or the user cancels. The session id, the
 * busy flag and the error text are the shared state: code that changes them calls render(), which
 * works out from them what is visible. Network work runs in coroutines that can outlive the
 * screen, so each takes copies of what it needs and checks a guarded pointer before touching
 * members again. A session can also come from outside through a link, which joins the same polling
 * path.
 */
#include "screens/auth/login_screen.h"

#include "core/async_tasks.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/route_paths.h"
#include "core/router.h"
#include "core/theme.h"
#include "platform/app_lifecycle.h"
#include "platform/auth_link_channel.h"
#include "platform/clipboard.h"
#include "platform/url_launcher.h"
#include "services/api_service.h"
#include "services/auth_service.h"
#include "services/fallback_route_client.h"
#include "services/theme_service.h"
#include "widgets/busy_indicator.h"
#include "widgets/qr_code.h"
#include "widgets/screen_kit.h"
#include "widgets/snack_bar.h"
#include "widgets/velinor_dialog.h"
#include "widgets/velinor_icons.h"

#include <QEasingCurve>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrlQuery>
#include <QValidator>
#include <QVBoxLayout>
#include <QVariantAnimation>

using namespace screen_kit;
using namespace std::chrono_literals;

namespace {

// Time between polls. One that takes longer is not overlapped by the next, as _pollOnce() lets
// only one run at a time.
constexpr auto kPollInterval = 2s;
constexpr auto kSnackDuration = 4s;

// Starts the route change without waiting for it; the text is the label the detached task is
// given.
void navigate(const QString &path) { detachLogged(appRouter().go(path), "login.navigate"); }

// 1: opened, 0: not opened (or no link), -1: the launcher raised an error.
QCoro::Task<int> tryLaunch(std::optional<QUrl> url)
{
    // Having no link counts as "not opened" and not as an error, which matters to
    // _openTelegramAuth(): the two results lead to different next steps.
    if (!url)
        co_return 0;
    // The shared pointer sits in the coroutine's frame and keeps the launcher alive while the
    // launch is awaited.
    std::shared_ptr<UrlLauncher> launcher = UrlLauncher::shared();
    try {
        const bool opened = co_await launcher->launch(*url);
        co_return opened ? 1 : 0;
    } catch (...) {
    }
    // Reached only after an exception. Its content is dropped, so the caller learns that the
    // launch failed but not why.
    co_return -1;
}

// Turns the ways a poll can end into a value, so that the caller can put its state right first and
// rethrow afterwards. With all three members empty the service has answered without a result, and
// polling goes on.
struct PollOutcome {
    std::optional<AuthResult> result;
    std::optional<AuthSessionException> failure;
    std::exception_ptr other;
};

QCoro::Task<PollOutcome> pollCatching(std::shared_ptr<AuthService> auth, QString sessionId)
{
    // The parameters are taken by value because the coroutine may still run after the screen that
    // started it is gone. A reference into the screen would then dangle.
    PollOutcome outcome;
    try {
        // The call stands inside the try as well as the await, so an exception thrown before the
        // first suspension is caught too.
        auto pending = auth->pollAuthSession(sessionId);
        outcome.result = co_await std::move(pending);
    } catch (const AuthSessionException &failure) {
        // The expected kind of failure, with a code and a message for the user. Anything else is
        // kept as it is for the caller to rethrow.
        outcome.failure = failure;
    } catch (...) {
        outcome.other = std::current_exception();
    }
    co_return outcome;
}

// The same idea for the one-time code. `ok` is a member of its own because the awaited call gives
// no value here.
struct RedeemOutcome {
    bool ok = false;
    std::optional<AuthSessionException> failure;
    std::exception_ptr other;
};

QCoro::Task<RedeemOutcome> redeemCatching(std::shared_ptr<AuthService> auth, QString code)
{
    RedeemOutcome outcome;
    try {
        auto pending = auth->redeemActivationCode(code);
        co_await std::move(pending);
        // Reached only if the await did not throw, so `ok` excludes both kinds of error.
        outcome.ok = true;
    } catch (const AuthSessionException &failure) {
        outcome.failure = failure;
    } catch (...) {
        outcome.other = std::current_exception();
    }
    co_return outcome;
}

// ---- look ----

QString gradientCss(const QLinearGradient &gradient)
{
    // Writes the gradient in stylesheet form. The coordinates are copied as they are, and a
    // stylesheet reads them as fractions of the painted box, so the gradient has to be given in
    // the range 0 to 1. Each stop brings its own leading comma, which is why the last two
    // placeholders stand together: from (0, 0) to (1, 1) the text ends in "y2:1, stop:0 ...,
    // stop:1 ...)".
    QString stops;
    for (const auto &[position, color] : gradient.stops())
        stops += QStringLiteral(", stop:%1 %2").arg(position).arg(css(color));
    return QStringLiteral("qlineargradient(x1:%1, y1:%2, x2:%3, y2:%4%5)")
        .arg(gradient.start().x())
        .arg(gradient.start().y())
        .arg(gradient.finalStop().x())
        .arg(gradient.finalStop().y())
        .arg(stops);
}

QLabel *textLabel(const QString &text, int pixelSize, int weight, const QColor &color, QWidget *parent,
                  const QString &objectName = QString())
{
    // A long text wraps inside the column and does not push it wider.
    QLabel *centred = label(text, pixelSize, weight, color, parent, objectName);
    centred->setAlignment(Qt::AlignCenter);
    centred->setWordWrap(true);
    return centred;
}

QPushButton *outlinedButton(const QString &text, const QString &icon, const QString &objectName, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(48);
    button->setFont(makeFont(15, 600));
    // An empty icon name gives a button with text only.
    if (!icon.isEmpty())
        VelinorIcons::setButtonIcon(button, icon, 20, primaryColor());
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1.5px solid %2;"
                                         " border-radius: 14px; padding: 0 14px; }"
                                         " QPushButton:hover { background: %3; }"
                                         " QPushButton:disabled { color: %4; border-color: %5; }")
                              .arg(css(textPrimary()), css(withAlpha(primaryColor(), 0.7)),
                                   css(withAlpha(primaryColor(), 0.12)), css(VelinorColors::textMuted()),
                                   css(VelinorColors::border())));
    return button;
}

QPushButton *flatTextButton(const QString &text, const QString &objectName, const QColor &color, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setFont(makeFont(14, 600));
    // The hover tint comes from the button's own text colour at 10% opacity, so one parameter sets
    // both.
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                         " padding: 6px 12px; border-radius: 10px; }"
                                         " QPushButton:hover { background: %2; }"
                                         " QPushButton:disabled { color: %3; }")
                              .arg(css(color), css(withAlpha(color, 0.1)), css(VelinorColors::textMuted())));
    return button;
}

// The logo with rounded corners and a soft glow; `scale` grows it in.
class LoginLogo : public QWidget {
public:
    explicit LoginLogo(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("loginLogo"));
        setFixedSize(kSide, kSide);
        const QString asset = ThemeService::instance().currentTheme().logoAsset;
        // The logo belongs to the theme that is current when the screen is built. If that asset
        // gives no picture even at 16 px, the standard logo takes its place.
        QIcon icon(QStringLiteral(":/velinor/") + asset);
        if (icon.pixmap(16).isNull())
            icon = QIcon(QStringLiteral(":/velinor/assets/logo.svg"));
        // Twice the 120 px at which it is drawn, which keeps it sharp on dense displays.
        _image = icon.pixmap(QSize(240, 240));
    }
    void setScale(qreal scale)
    {
        _scale = scale;
        update();
    }
    // Smaller while the waiting card needs the room.
    void setCompact(bool compact)
    {
        const int side = compact ? kCompactSide : kSide;
        // Setting the size only on a change spares a new layout, as render() calls this each time.
        if (width() != side)
            setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QPointF centre = QRectF(rect()).center();
        // With the origin in the middle, scaling grows the logo evenly to all sides, and the
        // shapes below can use coordinates around zero.
        p.translate(centre);
        // The drawing is laid out for a 170 px side and shrunk to the real one. In compact form 72
        // / 170 is about 0.42, so the 120 px logo comes out about 51 px wide. The entrance scale
        // is multiplied on top.
        const qreal fit = qreal(width()) / kSide;
        p.scale(_scale * fit, _scale * fit);
        // The glow has a radius of 84, just inside the 170 px widget. It starts to fade at 0.55 of
        // that, about 46 px from the middle, which the logo covers, so only the outer part of the
        // fade is seen.
        QRadialGradient glow(QPointF(0, 0), 84);
        glow.setColorAt(0.55, withAlpha(primaryColor(), 0.35));
        glow.setColorAt(1.0, withAlpha(primaryColor(), 0.0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(QPointF(0, 0), 84, 84);
        const QRectF box(-60, -60, 120, 120);
        QPainterPath clip;
        clip.addRoundedRect(box, 28, 28);
        // The clip rounds both the background and the picture. The surface colour goes in first,
        // for logos with transparent parts.
        p.setClipPath(clip);
        p.fillRect(box, VelinorColors::surface());
        p.drawPixmap(box, _image, QRectF(_image.rect()));
    }

private:
    static constexpr int kSide = 170;
    static constexpr int kCompactSide = 72;
    QPixmap _image;
    qreal _scale = 1.0;
};

// "Velinor" in large heavy type, filled with the brand gradient.
class LoginTitle : public QWidget {
public:
    LoginTitle(const QString &text, QWidget *parent) : QWidget(parent), _text(text)
    {
        setObjectName(QStringLiteral("loginTitle"));
        // The title is painted as a shape, so this name is what a screen reader gets.
        setAccessibleName(text);
        _font = makeFont(40, 900);
        setFixedHeight(QFontMetrics(_font).height() + 4);
    }
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The text starts with its baseline at y = 0, so its bounds have a negative top and seldom
        // start at exactly x = 0. The shift below takes both back out to centre the visible
        // letters. With a width of 480 and bounds 180 wide that start at 3, it is 150 - 3 = 147.
        path.addText(0, 0, _font, _text);
        const QRectF bounds = path.boundingRect();
        path.translate((width() - bounds.width()) / 2 - bounds.left(),
                       (height() - bounds.height()) / 2 - bounds.top());
        QLinearGradient gradient = VelinorColors::brandGradient();
        // The gradient's coordinates become fractions of the filled shape, so it spans the letters
        // and not the whole widget.
        gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
        p.fillPath(path, gradient);
    }

private:
    QString _text;
    QFont _font;
};

// Digits only, at most eight: other characters typed or pasted are dropped.
class DigitsValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override
    {
        // Rewrites the input and accepts it, where a refusal would make the field discard a whole
        // paste: "12-34 56" becomes "123456". The cursor moves back by the characters dropped
        // before it, so in "12-34" position 3 becomes 2. Short and empty input is acceptable as
        // well, so Enter always reaches submit(), which sends whatever digits there are.
        QString digits;
        int newPos = 0;
        for (int i = 0; i < input.size(); ++i) {
            const QChar c = input.at(i);
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
                digits += c;
                if (i < pos)
                    ++newPos;
            }
        }
        // Cutting comes after filtering, so separators do not use up the eight places. From
        // "1234-567890" the field keeps "12345678", and a cursor at the end, counted as 10, is
        // held at 8.
        input = digits.left(8);
        pos = qMin(newPos, int(input.size()));
        return Acceptable;
    }
};

// The one-time code dialog. Its result is Accepted only after the code was
// redeemed.
class ActivationCodeDialog : public VelinorDialog {
public:
    ActivationCodeDialog(QWidget *parent, std::shared_ptr<AuthService> auth)
        : VelinorDialog(parent, QStringLiteral("Войти по коду"), QStringLiteral("activationCodeDialog")),
          _auth(std::move(auth))
    {
        // A word joiner keeps the command whole: lines may otherwise break after its slash.
        auto *text = new QLabel(QStringLiteral("Откройте бота Velinor в Telegram, отправьте /\u2060login_code и "
                                               "введите 8 цифр из ответа."),
                                this);
        text->setObjectName(QStringLiteral("activationCodeText"));
        text->setWordWrap(true);
        text->setFont(makeFont(14, 400));
        text->setStyleSheet(QStringLiteral("color: %1;").arg(css(VelinorColors::textSecondary())));
        body()->addWidget(text);

        auto *label = new QLabel(QStringLiteral("Код из бота"), this);
        label->setObjectName(QStringLiteral("activationCodeLabel"));
        label->setFont(makeFont(12, 600));
        label->setStyleSheet(QStringLiteral("color: %1;").arg(css(VelinorColors::textSecondary())));
        body()->addWidget(label);
        _field = new QLineEdit(this);
        _field->setObjectName(QStringLiteral("activationCodeField"));
        _field->setPlaceholderText(QStringLiteral("12345678"));
        // The validator is a child of the field and goes with it.
        _field->setValidator(new DigitsValidator(_field));
        _field->setInputMethodHints(Qt::ImhDigitsOnly);
        _field->setFont(makeFont(20, 600));
        _field->setMinimumHeight(46);
        _field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3;"
                                             " border-radius: 12px; padding: 0 12px; letter-spacing: 2px; }"
                                             " QLineEdit:focus { border-color: %4; }"
                                             " QLineEdit:disabled { color: %5; }")
                                  .arg(css(VelinorColors::surfaceLight()), css(textPrimary()),
                                       css(VelinorColors::border()), css(primaryColor()),
                                       css(VelinorColors::textMuted())));
        label->setBuddy(_field);
        body()->addWidget(_field);
        _error = new QLabel(this);
        _error->setObjectName(QStringLiteral("activationCodeError"));
        // The message comes from a failed request, so any markup in it is shown as plain
        // characters.
        _error->setTextFormat(Qt::PlainText);
        _error->setWordWrap(true);
        _error->setFont(makeFont(12, 500));
        _error->setStyleSheet(QStringLiteral("color: %1;").arg(css(VelinorColors::error())));
        _error->hide();
        body()->addWidget(_error);
        auto *note = new QLabel(QStringLiteral("Код действует 10 минут и срабатывает один раз."), this);
        note->setObjectName(QStringLiteral("activationCodeNote"));
        note->setWordWrap(true);
        note->setFont(makeFont(12, 400));
        note->setStyleSheet(QStringLiteral("color: %1;").arg(css(VelinorColors::textMuted())));
        body()->addWidget(note);

        _cancel = addAction(QStringLiteral("Отмена"), ActionRole::Secondary, QStringLiteral("activationCodeCancel"));
        _submit = addAction(QStringLiteral("Войти"), ActionRole::Primary, QStringLiteral("activationCodeSubmit"));
        // Keeps the button's width steady, since sync() empties its text while the spinner shows.
        _submit->setMinimumWidth(96);
        // Enter in the field submits (once): no default button besides.
        _submit->setDefault(false);
        // A layout inside the button keeps the spinner in its middle at any size.
        auto *submitRow = new QHBoxLayout(_submit);
        submitRow->setContentsMargins(0, 0, 0, 0);
        _progress = new BusyIndicator(18, VelinorColors::textMuted(), _submit);
        _progress->setObjectName(QStringLiteral("activationCodeProgress"));
        submitRow->addWidget(_progress, 0, Qt::AlignCenter);
        _progress->hide();

        // The width has to be set first, as fitHeight() asks how tall the wrapped texts are at
        // that width.
        setFixedWidth(360);
        fitHeight();

        connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
        // The button and Enter start the same coroutine, and the guard at its top lets only one of
        // them through. Exceptions that submit() rethrows end up in detachLogged().
        connect(_submit, &QPushButton::clicked, this, [this] { detachLogged(submit(), "login.redeem_code"); });
        connect(_field, &QLineEdit::returnPressed, this, [this] { detachLogged(submit(), "login.redeem_code"); });
    }

    // Sends the code and then closes the dialog or reports the failure. The controls are locked
    // during the request and unlocked after a failure, so another code can be tried in the same
    // dialog.
    QCoro::Task<> submit()
    {
        if (_submitting)
            co_return;
        // Set before the await, so a second Enter or click during the request returns at once.
        // Clearing the old message here takes it off the dialog while the new attempt runs.
        _submitting = true;
        _errorText.reset();
        sync();
        QPointer<QDialog> self(this);
        std::shared_ptr<AuthService> auth = _auth;
        const RedeemOutcome outcome = co_await redeemCatching(auth, _field->text());
        // The dialog may have been destroyed or hidden during the wait. Until this check only
        // locals may be used, and `self` has to be tested before it is dereferenced. An unexpected
        // exception is still passed on, so that it does not vanish with the dialog.
        if (!self || !self->isVisible()) {
            if (outcome.other)
                std::rethrow_exception(outcome.other);
            co_return;
        }
        // On success _submitting stays true, so no second redemption can start while the dialog
        // closes.
        if (outcome.ok) {
            accept();
            co_return;
        }
        _submitting = false;
        // Only an expected failure has a message for the user. After any other exception the
        // dialog is usable again but shows no error text.
        if (outcome.failure)
            _errorText = outcome.failure->message();
        // Comes before the rethrow below; otherwise the controls would stay locked after an
        // unexpected exception.
        sync();
        if (outcome.other)
            std::rethrow_exception(outcome.other);
    }

    void focusField() { _field->setFocus(Qt::OtherFocusReason); }

private:
    // Sets the widgets from _submitting and _errorText alone. Call it after changing either of
    // them.
    void sync()
    {
        _field->setEnabled(!_submitting);
        _cancel->setEnabled(!_submitting);
        _submit->setEnabled(!_submitting);
        _submit->setText(_submitting ? QString() : QStringLiteral("Войти"));
        _progress->setVisible(_submitting);
        _error->setText(_errorText.value_or(QString()));
        _error->setVisible(_errorText.has_value());
        // Disabling the field took the keyboard focus away, so it is given back as soon as typing
        // is possible again.
        if (!_submitting)
            focusField();
        // An error message can add lines, so the height is worked out anew.
        fitHeight();
    }

    // Wrapped texts need their height for the fixed width.
    void fitHeight()
    {
        const int height = layout()->totalHeightForWidth(width());
        // The minimum follows the contents both ways, but the dialog itself is only ever enlarged:
        // it does not shrink when an error message goes away.
        setMinimumHeight(height);
        if (this->height() < height)
            resize(width(), height);
    }

    std::shared_ptr<AuthService> _auth;
    QLineEdit *_field = nullptr;
    QLabel *_error = nullptr;
    QPushButton *_cancel = nullptr;
    QPushButton *_submit = nullptr;
    BusyIndicator *_progress = nullptr;
    bool _submitting = false;
    // Empty means no error; sync() then hides the label.
    std::optional<QString> _errorText;
};

} // namespace

// ---- LoginScreen ----

LoginScreen::LoginScreen(QWidget *parent)
    : QWidget(parent), _auth(std::make_shared<AuthService>(ApiService::instance()))
{
    setObjectName(QStringLiteral("loginScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#loginScreen { background: %1; }").arg(css(VelinorColors::background())));

    // Only created here. It runs from _startPolling() on and is stopped by a sign-in, a lasting
    // failure, a cancel or a new login attempt.
    _pollTimer = new QTimer(this);
    _pollTimer->setObjectName(QStringLiteral("loginPollTimer"));
    connect(_pollTimer, &QTimer::timeout, this, &LoginScreen::pollTick);

    // render() uses the widgets that buildViews() makes, so this order is required. The handlers
    // are connected last because a link or a resume may call render() too.
    buildViews();
    render();

    connect(&AppLifecycle::instance(), &AppLifecycle::resumed, this, &LoginScreen::_onResumed);
    // The handler is registered under this object, and the destructor removes it by the same key.
    // The lambda captures `this` and must not be called after that.
    AuthLinkChannel::instance().setMethodCallHandler(
        this, [this](const QString &method, const QVariant &argument) { _handleNativeMethodCall(method, argument); });
}

LoginScreen::~LoginScreen()
{
    // Links that arrive from now on are not handled; the lifecycle connection
    // and the timer go with this object.
    AuthLinkChannel::instance().removeMethodCallHandler(this);
    _pollTimer->stop();
}

bool LoginScreen::isPollTimerActive() const { return _pollTimer->isActive(); }

void LoginScreen::buildViews()
{
    // The logo, the title and both views sit in one column inside a scroll area. The start view
    // and the waiting card are both built here once, and render() shows one of them at a time.
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    auto *scroll = pageScrollArea(QStringLiteral("loginScroll"), this);
    auto *content = pageContent(QStringLiteral("loginContent"));
    auto *centring = new QHBoxLayout(content);
    centring->setContentsMargins(24, 24, 24, 24);
    auto *columnWidget = new QWidget(content);
    columnWidget->setObjectName(QStringLiteral("loginColumn"));
    columnWidget->setMaximumWidth(480);
    columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With no stretch at the sides and 1 in the middle, the column takes the full width until its
    // maximum of 480 and only then leaves space at the sides. A content width of 400 less the 24
    // px margins gives 352.
    centring->addStretch(0);
    centring->addWidget(columnWidget, 1);
    centring->addStretch(0);
    scroll->setWidget(content);
    page->addWidget(scroll);

    auto *column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Together with the stretch at the column's end this centres the contents vertically when
    // there is height to spare.
    column->addStretch(1);

    _logo = new LoginLogo(columnWidget);
    column->addWidget(_logo, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    _title = new LoginTitle(QStringLiteral("Velinor"), columnWidget);
    column->addWidget(_title);
    column->addSpacing(8);
    _subtitle = textLabel(QStringLiteral("Быстрый и надёжный интернет\nбез ограничений"), 16, 400,
                          VelinorColors::textSecondary(), columnWidget, QStringLiteral("loginSubtitle"));
    column->addWidget(_subtitle);
    column->addSpacing(28);

    // Start view.
    _startView = new QWidget(columnWidget);
    _startView->setObjectName(QStringLiteral("loginStartView"));
    auto *start = new QVBoxLayout(_startView);
    start->setContentsMargins(0, 0, 0, 0);
    start->setSpacing(0);
    _chips = new QWidget(_startView);
    _chips->setObjectName(QStringLiteral("loginFeatureChips"));
    auto *chipGrid = new QGridLayout(_chips);
    chipGrid->setContentsMargins(0, 0, 0, 0);
    chipGrid->setHorizontalSpacing(10);
    chipGrid->setVerticalSpacing(10);
    const QList<std::pair<QString, QString>> features = {
        {QStringLiteral("⚡"), QStringLiteral("Быстрый вход")},
        {QStringLiteral("🛡️"), QStringLiteral("Защита Velinor")},
        {QStringLiteral("🧠"), QStringLiteral("Умный режим")},
        {QStringLiteral("🌍"), QStringLiteral("4 страны")},
    };
    for (int i = 0; i < features.size(); ++i) {
        auto *chip = new QLabel(features[i].first + QLatin1Char(' ') + features[i].second, _chips);
        chip->setObjectName(QStringLiteral("loginFeatureChip"));
        chip->setAlignment(Qt::AlignCenter);
        chip->setFont(makeFont(13, 600));
        chip->setMinimumHeight(38);
        chip->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid %3;"
                                           " border-radius: 19px; padding: 0 14px; }")
                                .arg(css(VelinorColors::surface()), css(textPrimary()), css(VelinorColors::border())));
        // Fills two columns row by row: chip 0 goes to (0, 0), chip 1 to (0, 1) and chip 3 to (1,
        // 1).
        chipGrid->addWidget(chip, i / 2, i % 2);
    }
    start->addWidget(_chips);
    start->addSpacing(28);

    _telegramButton = new QPushButton(QStringLiteral("Войти через Telegram"), _startView);
    _telegramButton->setObjectName(QStringLiteral("loginTelegramButton"));
    _telegramButton->setCursor(Qt::PointingHandCursor);
    _telegramButton->setMinimumHeight(54);
    _telegramButton->setFont(makeFont(16, 700));
    VelinorIcons::setButtonIcon(_telegramButton, QStringLiteral("telegram"), 22, Qt::white);
    // The disabled style repeats the gradient, so the white spinner keeps its background while the
    // button is locked.
    _telegramButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                                  " border-radius: 16px; padding: 0 16px; }"
                                                  " QPushButton:disabled { background: %1; }")
                                       .arg(gradientCss(VelinorColors::brandGradient())));
    auto *busyRow = new QHBoxLayout(_telegramButton);
    busyRow->setContentsMargins(0, 0, 0, 0);
    _telegramBusy = new BusyIndicator(22, Qt::white, _telegramButton);
    busyRow->addWidget(_telegramBusy, 0, Qt::AlignCenter);
    start->addWidget(_telegramButton);
    start->addSpacing(12);

    _codeButton = outlinedButton(QStringLiteral("Войти по коду"), QStringLiteral("password"),
                                 QStringLiteral("loginCodeButton"), _startView);
    start->addWidget(_codeButton);
    start->addSpacing(20);
    start->addWidget(textLabel(QStringLiteral("Продолжая, вы соглашаетесь с условиями использования"), 12, 400,
                               VelinorColors::textMuted(), _startView, QStringLiteral("loginTermsNote")));
    column->addWidget(_startView);

    _waitingCard = buildWaitingCard();
    // The card comes back without a parent, and here the column becomes its owner.
    _waitingCard->setParent(columnWidget);
    column->addWidget(_waitingCard);
    column->addStretch(1);

    // The slots start coroutines and return at once. The exceptions of these go to detachLogged(),
    // as no caller waits for them.
    connect(_telegramButton, &QPushButton::clicked, this,
            [this] { detachLogged(_startLoginFlow(), "login.start_login"); });
    connect(_codeButton, &QPushButton::clicked, this,
            [this] { detachLogged(_showActivationCodeDialog(), "login.code_dialog"); });
}

// Builds the card for the time between opening the bot and being signed in. The QR code, the
// spinner, the error notice and the restart button are kept as members because render() changes
// them; the other controls stay as built.
QWidget *LoginScreen::buildWaitingCard()
{
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("loginWaitingCard"));
    card->setStyleSheet(QStringLiteral("QFrame#loginWaitingCard { background: %1; border: 1px solid %2;"
                                       " border-radius: 20px; }")
                            .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *box = new QVBoxLayout(card);
    box->setContentsMargins(20, 18, 20, 14);
    box->setSpacing(0);
    box->addWidget(textLabel(QStringLiteral("Ожидание Telegram..."), 18, 700, textPrimary(), card,
                             QStringLiteral("loginWaitingTitle")));
    box->addSpacing(6);
    box->addWidget(textLabel(QStringLiteral("Нажмите «Запустить» в боте, чтобы войти."), 14, 400,
                             VelinorColors::textSecondary(), card, QStringLiteral("loginWaitingHint")));
    box->addSpacing(16);
    _qr = new QrCodeView(card);
    _qr->setObjectName(QStringLiteral("loginQrCode"));
    _qr->setFixedSize(184, 184);
    box->addWidget(_qr, 0, Qt::AlignHCenter);
    box->addSpacing(14);

    auto *openTelegram = new QPushButton(QStringLiteral("Открыть Telegram"), card);
    openTelegram->setObjectName(QStringLiteral("loginOpenTelegram"));
    openTelegram->setCursor(Qt::PointingHandCursor);
    openTelegram->setMinimumHeight(48);
    openTelegram->setFont(makeFont(15, 700));
    VelinorIcons::setButtonIcon(openTelegram, QStringLiteral("telegram"), 20, Qt::white);
    openTelegram->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                               " border-radius: 14px; padding: 0 14px; }")
                                    .arg(css(primaryColor())));
    box->addWidget(openTelegram);
    box->addSpacing(10);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    auto *browser = outlinedButton(QStringLiteral("Браузер"), QStringLiteral("open_in_browser"),
                                   QStringLiteral("loginOpenBrowser"), card);
    auto *copy = outlinedButton(QStringLiteral("Ссылка"), QStringLiteral("content_copy"),
                                QStringLiteral("loginCopyLink"), card);
    row->addWidget(browser, 1);
    row->addWidget(copy, 1);
    box->addLayout(row);
    box->addSpacing(16);

    _pollProgress = new BusyIndicator(26, primaryColor(), card);
    _pollProgress->setObjectName(QStringLiteral("loginPollProgress"));
    box->addWidget(_pollProgress, 0, Qt::AlignHCenter);
    _errorNotice = new QLabel(card);
    _errorNotice->setObjectName(QStringLiteral("loginErrorNotice"));
    // Failure messages from the service are shown literally, without reading markup in them.
    _errorNotice->setTextFormat(Qt::PlainText);
    _errorNotice->setAlignment(Qt::AlignCenter);
    _errorNotice->setWordWrap(true);
    _errorNotice->setFont(makeFont(14, 700));
    _errorNotice->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3;"
                                               " border-radius: 12px; padding: 10px 12px; }")
                                    .arg(css(VelinorColors::error()), css(withAlpha(VelinorColors::error(), 0.1)),
                                         css(withAlpha(VelinorColors::error(), 0.4))));
    box->addWidget(_errorNotice);
    box->addSpacing(8);

    auto *manual = flatTextButton(QStringLiteral("Открыть бота вручную"), QStringLiteral("loginOpenBotManually"),
                              primaryColor(), card);
    box->addWidget(manual, 0, Qt::AlignHCenter);
    _restartButton = flatTextButton(QStringLiteral("Начать вход заново"), QStringLiteral("loginRestart"),
                                primaryColor(), card);
    box->addWidget(_restartButton, 0, Qt::AlignHCenter);
    auto *cancel = flatTextButton(QStringLiteral("Отмена"), QStringLiteral("loginCancel"), VelinorColors::textSecondary(),
                              card);
    box->addWidget(cancel, 0, Qt::AlignHCenter);

    // The session id is read at the time of the click and not when the card is built, so both
    // buttons follow a session that was replaced meanwhile. The coroutine gets its own copy.
    const auto openForSession = [this] {
        if (_sessionId)
            detachLogged(_openTelegramAuth(*_sessionId), "login.open_telegram");
    };
    connect(openTelegram, &QPushButton::clicked, this, openForSession);
    connect(manual, &QPushButton::clicked, this, openForSession);
    connect(browser, &QPushButton::clicked, this, [this] {
        if (_sessionId)
            detachLogged(_openTelegramWebAuth(*_sessionId), "login.open_browser");
    });
    connect(copy, &QPushButton::clicked, this, &LoginScreen::_copyTelegramAuthLink);
    connect(_restartButton, &QPushButton::clicked, this, [this] {
        // The id goes first: render() then returns to the start view, and a poll still under way
        // for the old session no longer matches and cannot bring its error into the new attempt.
        _sessionId.reset();
        detachLogged(_startLoginFlow(), "login.restart_login");
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        // Cancelling is local: it forgets the session, and nothing is sent to the service from
        // here. A poll already under way still runs to its end, and if it brings a sign-in that is
        // honoured in _pollOnce().
        _pollTimer->stop();
        _sessionId.reset();
        _bridgeLink.reset();
        _deepLink.reset();
        _webLink.reset();
        _error.reset();
        render();
    });
    return card;
}

void LoginScreen::render()
{
    // A session id is what makes the screen wait. All visibility below comes from the id, the busy
    // flag and the error, so calling this again without a change does no harm.
    const bool waiting = _sessionId.has_value();
    _startView->setVisible(!waiting);
    _telegramButton->setEnabled(!_busy);
    _telegramButton->setText(_busy ? QString() : QStringLiteral("Войти через Telegram"));
    // The spinner sits in the middle of the button, so text and icon both make way for it.
    if (_busy)
        _telegramButton->setIcon(QIcon());
    else
        VelinorIcons::setButtonIcon(_telegramButton, QStringLiteral("telegram"), 22, Qt::white);
    _telegramBusy->setVisible(_busy);
    _codeButton->setEnabled(!_busy);

    // True only on the change from the start view to the card. It has to be worked out before
    // _waitingShown is overwritten on the next line.
    const bool appearing = waiting && !_waitingShown;
    _waitingShown = waiting;
    _waitingCard->setVisible(waiting);
    // The card's buttons stay within a 760 px high window: a smaller logo and
    // no tagline above it.
    static_cast<LoginLogo *>(_logo)->setCompact(waiting);
    _subtitle->setVisible(!waiting);
    if (waiting) {
        // The QR code holds the bridge link. Without one the text is empty and the view is hidden.
        const std::optional<QUrl> bridge = _telegramBridgeLink(*_sessionId);
        const QString qrText = bridge ? bridge->toString(QUrl::FullyEncoded) : QString();
        // The code is rebuilt only for a new text, since render() also runs for changes that leave
        // the link as it is.
        if (_qr->text() != qrText)
            _qr->setText(qrText);
        _qr->setVisible(_qr->hasCode());
    }
    // The spinner and the error notice exclude each other. After a network failure the notice
    // stands in place of the spinner even though polling goes on.
    _pollProgress->setVisible(waiting && !_error);
    _errorNotice->setText(_error.value_or(QString()));
    _errorNotice->setVisible(waiting && _error);
    _restartButton->setVisible(waiting && _error);
    _restartButton->setEnabled(!_busy);
    // Until the entrance animation has begun there is no fade, which covers calls made before the
    // screen is first shown.
    if (appearing && _entranceShown)
        fadeIn(_waitingCard, 0ms, 400ms);
}

void LoginScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events come again whenever the screen is shown after being hidden; the entrance plays
    // on the first one only.
    if (!_entranceShown) {
        _entranceShown = true;
        runEntranceAnimation();
    }
}

void LoginScreen::runEntranceAnimation()
{
    // The cast relies on buildViews(), which puts a LoginLogo into this member.
    auto *logo = static_cast<LoginLogo *>(_logo);
    // The starting size is set directly, so that no frame shows the logo at full size first.
    logo->setScale(0.8);
    auto *grow = new QVariantAnimation(logo);
    grow->setStartValue(0.8);
    grow->setEndValue(1.0);
    grow->setDuration(int(Clock::scaled(600ms).count()));
    // This curve runs a little past its end value and comes back, so the logo is briefly larger
    // than 1.0. The handler for the end sets exactly 1.0.
    grow->setEasingCurve(QEasingCurve::OutBack);
    connect(grow, &QVariantAnimation::valueChanged, logo, [logo](const QVariant &v) { logo->setScale(v.toReal()); });
    connect(grow, &QVariantAnimation::finished, logo, [logo] { logo->setScale(1.0); });
    grow->start(QAbstractAnimation::DeleteWhenStopped);
    // The parts fade in from top to bottom with growing delays. Both buttons reach full opacity
    // together: 600 + 600 and 700 + 500 each make 1200 ms.
    fadeIn(_logo, 0ms, 600ms);
    fadeIn(_title, 200ms, 600ms);
    fadeIn(_subtitle, 400ms, 600ms);
    fadeIn(_chips, 500ms, 600ms);
    fadeIn(_telegramButton, 600ms, 600ms);
    fadeIn(_codeButton, 700ms, 500ms);
}

// ---- links ----

std::optional<QUrl> LoginScreen::_telegramBridgeLink(const QString &sessionId) const
{
    // A link received from the service wins, and `sessionId` is then not looked at. The stored
    // links must therefore be cleared whenever the session changes, or the old session would be
    // opened. The same holds for the two functions below.
    if (_bridgeLink)
        return _bridgeLink;
    // An id that does not pass the check gives no link: the launch step then reports "not opened",
    // and the QR code stays hidden.
    if (!isAuthSessionId(sessionId))
        return std::nullopt;
    QUrl url = BackendEndpoints::current().primary;
    // The id is encoded beforehand and the path is set in strict mode, so it stays one path
    // segment: a slash in it would arrive as %2F.
    url.setPath(QStringLiteral("/api/auth/telegram/") + QString::fromLatin1(QUrl::toPercentEncoding(sessionId)),
                QUrl::StrictMode);
    // The base address may carry a query or a fragment of its own; neither belongs in this link.
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

std::optional<QUrl> LoginScreen::_telegramDeepLink(const QString &sessionId) const
{
    if (_deepLink)
        return _deepLink;
    if (!isAuthSessionId(sessionId))
        return std::nullopt;
    // Built for the installed Telegram app: the bot's handle goes into `domain` and the session id
    // into `start`, which the app hands to the bot.
    QUrl url;
    url.setScheme(QStringLiteral("tg"));
    url.setHost(QStringLiteral("resolve"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("domain"), QString::fromUtf8(velinor::build::kBotHandle));
    query.addQueryItem(QStringLiteral("start"), sessionId);
    url.setQuery(query);
    return url;
}

std::optional<QUrl> LoginScreen::_telegramWebLink(const QString &sessionId) const
{
    if (_webLink)
        return _webLink;
    if (!isAuthSessionId(sessionId))
        return std::nullopt;
    // The browser's form of the same request: here the bot's handle is the path, and the id is
    // again the `start` item.
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QString::fromUtf8(velinor::build::kMessengerWebHost));
    url.setPath(QLatin1Char('/') + QString::fromUtf8(velinor::build::kBotHandle));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("start"), sessionId);
    url.setQuery(query);
    return url;
}

// ---- sign-in through the bot ----

QCoro::Task<> LoginScreen::_startLoginFlow()
{
    // Everything from an earlier attempt is cleared before the request, so neither an old link nor
    // an old error is left when the answer comes. _sessionId is not touched here; the restart
    // button clears it beforehand.
    _pollTimer->stop();
    _busy = true;
    _bridgeLink.reset();
    _deepLink.reset();
    _webLink.reset();
    _error.reset();
    render();

    QPointer<LoginScreen> self(this);
    // A copy of its own keeps the service alive during the request, even if the screen is closed.
    std::shared_ptr<AuthService> auth = _auth;
    const std::optional<AuthSession> session = co_await auth->createAuthSession();
    // The screen may be gone after the wait, so this check has to come before any use of a member.
    if (!self)
        co_return;
    // Without a session the screen stays on the start view with its buttons unlocked, and the user
    // can try again.
    if (!session) {
        showSnackBar(this, QStringLiteral("❌ Ошибка связи с сервером"), kSnackDuration);
        _busy = false;
        render();
        co_return;
    }
    // The id and its three links are set together before render(), which builds the QR code from
    // them.
    _sessionId = session->sessionId;
    _bridgeLink = session->authUrl;
    _deepLink = session->telegramDeepLink;
    _webLink = session->telegramWebLink;
    _busy = false;
    render();
    // Polling begins before the app is opened, so a slow launch does not hold it up. From here on
    // the launch and the polls run side by side.
    _startPolling();
    co_await _openTelegramAuth(session->sessionId);
}

void LoginScreen::_startPolling()
{
    // Can be called at any time to begin afresh: after a new session, a link from outside or a
    // return to the app. It also clears an error and so revives polling that a lasting failure had
    // stopped.
    _pollTimer->stop();
    if (_error) {
        _error.reset();
        render();
    }
    // The first poll goes out at once, and the timer brings the next one 2 seconds later. If a
    // poll is already under way, this one returns without doing anything.
    detachLogged(_pollOnce(), "login.poll");
    Clock::start(*_pollTimer, kPollInterval);
}

void LoginScreen::pollTick() { detachLogged(_pollOnce(), "login.poll"); }

// Asks once about the current session and acts on the answer. The order of the checks matters:
// first whether the screen still exists, then a sign-in, then whether the session is still the
// same, and only then errors.
QCoro::Task<> LoginScreen::_pollOnce()
{
    if (!_sessionId || _pollInFlight)
        co_return;
    _pollInFlight = true;
    // The id is copied because _sessionId can change or be cleared during the wait; the comparison
    // below needs the one that was asked about.
    const QString polled = *_sessionId;
    QPointer<LoginScreen> self(this);
    std::shared_ptr<AuthService> auth = _auth;
    const PollOutcome outcome = co_await pollCatching(auth, polled);
    // The screen is gone, so no member may be used. An unexpected exception is still passed on to
    // be logged.
    if (!self) {
        if (outcome.other)
            std::rethrow_exception(outcome.other);
        co_return;
    }
    // Released before any of the following returns; otherwise one early exit would block all later
    // polls.
    _pollInFlight = false;
    if (outcome.result) {
        // Signed in (the sign-in is stored whichever session it was).
        _pollTimer->stop();
        navigate(route_paths::kVpn);
        co_return;
    }
    // The answer for a session that has since been replaced or cancelled.
    if (_sessionId != polled) {
        // Also true after a cancel, as an empty id never equals a text. An old failure is dropped
        // without showing it, while an unexpected exception is still passed on.
        if (outcome.other)
            std::rethrow_exception(outcome.other);
        co_return;
    }
    if (outcome.failure) {
        // A network failure may pass, so the timer goes on and the next tick tries again. Any
        // other code ends the polling. In both cases the message stays until a restart, a cancel,
        // a link or a return to the app clears it.
        if (outcome.failure->code() != QLatin1String("network"))
            _pollTimer->stop();
        _error = outcome.failure->message();
        _busy = false;
        render();
    }
    // The timer is left running after an unexpected exception, so polling continues with the next
    // tick.
    if (outcome.other)
        std::rethrow_exception(outcome.other);
}

QCoro::Task<> LoginScreen::_openTelegramAuth(QString sessionId)
{
    // All three links as they stand now: the chain runs on after the screen.
    const std::optional<QUrl> deep = _telegramDeepLink(sessionId);
    const std::optional<QUrl> bridge = _telegramBridgeLink(sessionId);
    const std::optional<QUrl> web = _telegramWebLink(sessionId);
    // Three results, three ways. If the app link opened (1), that is all. If it did not open (0),
    // the bridge link is tried and its result ignored. If the launcher raised an error (-1), the
    // bridge link is tried, and the web link after it unless the bridge opened. A missing app link
    // counts as 0 and so never leads to the web link.
    const int deepOpened = co_await tryLaunch(deep);
    if (deepOpened == 1)
        co_return;
    if (deepOpened == 0) {
        co_await tryLaunch(bridge);
        co_return;
    }
    const int bridgeOpened = co_await tryLaunch(bridge);
    if (bridgeOpened != 1)
        co_await tryLaunch(web);
}

QCoro::Task<> LoginScreen::_openTelegramWebAuth(QString sessionId)
{
    // The link is taken before the wait, so no member is needed afterwards.
    const std::optional<QUrl> web = _telegramWebLink(sessionId);
    co_await tryLaunch(web);
}

void LoginScreen::_copyTelegramAuthLink()
{
    if (!_sessionId)
        return;
    // The web link is copied and not the app link, as it also opens in a browser without the app.
    // If there is none, nothing is copied and no notice appears.
    const std::optional<QUrl> web = _telegramWebLink(*_sessionId);
    if (!web)
        return;
    Clipboard::setText(web->toString(QUrl::FullyEncoded));
    showSnackBar(this, QStringLiteral("Ссылка для входа скопирована"), kSnackDuration);
}

// ---- links from outside, foreground ----

void LoginScreen::_handleNativeMethodCall(const QString &method, const QVariant &argument)
{
    // Calls with any other method name are ignored.
    if (method == QLatin1String(AuthLinkChannel::kAuthLinkMethod))
        _handleAuthLink(argument);
}

void LoginScreen::_handleAuthLink(const QVariant &argument)
{
    const std::optional<QString> id = extractAuthSessionId(argument);
    // An argument without a session id leaves a login in progress as it is.
    if (!id)
        return;
    // This also holds when no session is set. For the same session the stored links are kept,
    // since they still belong to it. The comparison has to come before _sessionId is overwritten.
    if (_sessionId != id) {
        // Another session: the earlier session's links must not be shown or opened.
        _bridgeLink.reset();
        _deepLink.reset();
        _webLink.reset();
    }
    _sessionId = *id;
    _error.reset();
    // The link takes over from a login request that may still be running, so the controls are
    // unlocked.
    _busy = false;
    render();
    // If a poll for the earlier session is still under way, the immediate one is skipped, and the
    // new id is asked about at the next tick.
    _startPolling();
}

void LoginScreen::_onResumed()
{
    // The user has probably just come back from the bot, so the answer is asked for at once and
    // not at the next tick. Without a session there is nothing to ask.
    if (_sessionId)
        _startPolling();
}

// ---- one-time code ----

QCoro::Task<> LoginScreen::_showActivationCodeDialog()
{
    // A second press while the dialog is open does not open another one.
    if (_codeDialog)
        co_return;
    QPointer<LoginScreen> self(this);
    auto *dialog = new ActivationCodeDialog(this, _auth);
    _codeDialog = dialog;
    // The focus is set on the next turn of the event loop, after the code below has begun to wait
    // for the dialog. With the dialog as context, the call is dropped if the dialog is gone by
    // then.
    QTimer::singleShot(0, dialog, [dialog] { dialog->focusField(); });
    const int result = co_await dialog->result();
    // The screen can be destroyed while the dialog is open; nothing is left to do then.
    if (!self)
        co_return;
    // Any other result leaves the login screen as it was, including a session that is still being
    // polled.
    if (result == QDialog::Accepted)
        navigate(route_paths::kVpn);
}
