/*
 * Runs the developer's network test from a page with progress, cancel and the latest report. The
 * constructor builds three stacked pages (waiting, denied, content), then _load() asks the service
 * for access and the last report. _run() awaits the service while a callback feeds _progress, and
 * _cancel() only asks the service to stop, so the run still ends inside _run(). State lives in
 * _allowed, _running, _progress, _error and _report; after changing it, a method calls refresh(),
 * or refreshControls() when the report can't have changed. The report widgets are rebuilt only if
 * the report's content or the wide/narrow layout differs from what is shown.
 */
#include "screens/support/developer_network_lab_screen.h"

#include "core/async_tasks.h"
#include "core/json.h"
#include "core/route_paths.h"
#include "core/router.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "platform/clipboard.h"
#include "widgets/busy_indicator.h"
#include "widgets/screen_kit.h"
#include "widgets/snack_bar.h"
#include "widgets/velinor_icons.h"

#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

using namespace std::chrono_literals;
using namespace screen_kit;

namespace {

constexpr std::chrono::milliseconds kCopiedSnack = 4s;

// The wording and colour of one verdict. The tile pill is in lower case, the header pill is
// capitalised because a count follows it.
struct VerdictLook {
    QString tilePill;
    QString headerPill;
    QColor color;
};

VerdictLook verdictLook(const QString &verdict)
{
    if (verdict == QLatin1String("healthy"))
        return {QStringLiteral("стабильно"), QStringLiteral("Стабильно"), VelinorColors::success()};
    if (verdict == QLatin1String("degraded"))
        return {QStringLiteral("нестабильно"), QStringLiteral("Нестабильно"), VelinorColors::warning()};
    // Any verdict other than the two above gets the error look; "failed" from the report header
    // arrives here as well.
    return {QStringLiteral("ошибка"), QStringLiteral("Ошибка"), VelinorColors::error()};
}

QLabel *labIcon(const QString &name, int size, const QColor &color, QWidget *parent)
{
    auto *icon = new QLabel(parent);
    icon->setPixmap(VelinorIcons::pixmap(name, size, color));
    // The fixed size keeps a layout from stretching the label around its icon.
    icon->setFixedSize(size, size);
    icon->setStyleSheet(QStringLiteral("background: transparent;"));
    return icon;
}

QLabel *wrapped(const QString &text, int size, int weight, const QColor &color, QWidget *parent, const QString &name)
{
    QLabel *out = label(text, size, weight, color, parent, name);
    out->setWordWrap(true);
    return out;
}

// A rounded card on the surface colour.
QFrame *labCard(const QString &name, QWidget *parent, const QColor &accent = QColor())
{
    auto *card = new QFrame(parent);
    card->setObjectName(name);
    // An invalid colour, which is the default argument, means a plain card. A valid accent tints
    // both the border and the fill.
    const QColor border = accent.isValid() ? withAlpha(accent, 0.55) : VelinorColors::border();
    const QColor fill = accent.isValid() ? VelinorTheme::mix(VelinorColors::surface(), accent, 0.12) : VelinorColors::surface();
    // The object name in the selector is needed: QLabel is a QFrame too, so a bare QFrame rule
    // would draw this border around every label in the card.
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 18px; }")
                            .arg(name, css(fill), css(border)));
    return card;
}

// A rounded label in `color`, bold and small, on a light tint with a thin border.
QLabel *statusPill(const QString &text, const QColor &color, QWidget *parent, const QString &name = QString())
{
    QLabel *pill = label(text, 12, 700, color, parent, name);
    pill->setAlignment(Qt::AlignCenter);
    pill->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 11px;"
                                       " padding: 3px 10px; }")
                            .arg(css(color), css(withAlpha(color, 0.14)), css(withAlpha(color, 0.7))));
    // With a fixed policy the pill stays as large as its text and padding and does not stretch
    // with the row.
    pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return pill;
}

// One row of an expanded tile: a mark, the label and the value on the right.
QWidget *detailRow(const QString &labelText, const QString &value, bool ok, QWidget *parent)
{
    auto *row = new QWidget(parent);
    // All detail rows share this object name. The properties carry the row's data, so it can be
    // read from the row itself without searching its labels.
    row->setObjectName(QStringLiteral("network-lab-detail"));
    row->setProperty("ok", ok);
    row->setProperty("label", labelText);
    row->setProperty("value", value);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 3, 0, 3);
    line->setSpacing(10);
    line->addWidget(labIcon(ok ? QStringLiteral("check_circle") : QStringLiteral("close"), 18,
                            ok ? VelinorColors::success() : VelinorColors::error(), row));
    QLabel *name = label(labelText, 14, 500, textPrimary(), row);
    name->setWordWrap(true);
    // The name and the value both have a stretch of 1 and both wrap, so a long error text shares
    // the width with its label and grows downwards.
    line->addWidget(name, 1);
    QLabel *shown = label(value, 14, 600, VelinorColors::textSecondary(), row);
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    shown->setWordWrap(true);
    line->addWidget(shown, 1);
    return row;
}

// "ok/all · mean мс" per target, in the order of first probes.
struct TargetSummary {
    QString label;
    int ok = 0;
    int all = 0;
    // Sum and count of the delays of successful probes that reported one. `delays` can therefore
    // be smaller than `ok`, and the mean must be divided by `delays`.
    qint64 delaySum = 0;
    int delays = 0;
};

// Groups the probes by target ID in one pass. `ids` and `out` grow together, so an index found in
// one is valid in the other. Probes A ok 100, B failed, A ok 200 give A with ok 2, all 2, sum 300
// and delays 2, and B with ok 0, all 1 and no delays; the tile shows "2/2 · 150 мс" and "0/1".
QList<TargetSummary> targetSummaries(const DeveloperNetworkLabEndpointResult &endpoint)
{
    QList<TargetSummary> out;
    QStringList ids;
    for (const DeveloperNetworkLabProbeResult &probe : endpoint.probes) {
        qsizetype at = ids.indexOf(probe.targetId);
        if (at < 0) {
            ids << probe.targetId;
            out << TargetSummary{probe.targetLabel};
            at = out.size() - 1;
        }
        // Taken only after the append above, which may move the list's elements and leave an
        // earlier reference dangling.
        TargetSummary &summary = out[at];
        summary.all += 1;
        if (probe.ok) {
            summary.ok += 1;
            if (probe.delayMs) {
                summary.delaySum += *probe.delayMs;
                summary.delays += 1;
            }
        }
    }
    return out;
}

// A one-line label that cuts its text with an ellipsis to the width it is given.
class ElidedLine : public QLabel {
public:
    ElidedLine(const QString &text, QWidget *parent) : QLabel(parent), _full(text)
    {
        setTextFormat(Qt::PlainText);
        // An ignored width lets the layout make the label narrower than its text; otherwise a long
        // name would force the whole tile wider.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(text);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Cuts from the full text each time, not from what is shown, so the hidden part comes back
        // when the label gets wider. The font is read here too, which lets the owner set it after
        // construction.
        setText(elided(QFontMetricsF(font()), _full, width()));
    }

private:
    QString _full;
};

// An expandable tile of one tested entry, collapsed at first.
class EndpointTile : public QFrame {
public:
    EndpointTile(const DeveloperNetworkLabEndpointResult &endpoint, int index, QWidget *parent) : QFrame(parent)
    {
        // The index makes the name unique within a report. The parts of the tile add a suffix to
        // it, as in "network-lab-tile-0-pill", and the style rule below uses it to reach this
        // frame only.
        const QString name = QStringLiteral("network-lab-tile-%1").arg(index);
        setObjectName(name);
        setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 16px; }")
                          .arg(name, css(VelinorColors::surface()), css(VelinorColors::border())));
        const VerdictLook look = verdictLook(endpoint.verdict());
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(14, 10, 14, 10);
        column->setSpacing(6);

        _head = new QWidget(this);
        _head->setObjectName(name + QStringLiteral("-head"));
        _head->setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(_head);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        row->addWidget(labIcon(QStringLiteral("dns"), 24, look.color, _head), 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        _title = new ElidedLine(endpoint.name, _head);
        _title->setObjectName(name + QStringLiteral("-title"));
        _title->setFont(makeFont(15, 700));
        _title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(textPrimary())));
        // There may be no median, and a dash then stands in its place: port 443, transport "grpc"
        // and no median end the subtitle with ":443 · GRPC · —".
        const std::optional<int> median = endpoint.medianDelayMs();
        const QString subtitle = QStringLiteral("%1:%2 · %3 · %4")
                                     .arg(endpoint.host)
                                     .arg(endpoint.port)
                                     .arg(endpoint.transport.toUpper(),
                                          median ? QStringLiteral("%1 мс").arg(*median) : QStringLiteral("—"));
        QLabel *sub = label(subtitle, 13, 500, VelinorColors::textSecondary(), _head, name + QStringLiteral("-subtitle"));
        sub->setWordWrap(true);
        texts->addWidget(_title);
        texts->addWidget(sub);
        row->addLayout(texts, 1);
        row->addWidget(statusPill(look.tilePill, look.color, _head, name + QStringLiteral("-pill")), 0, Qt::AlignVCenter);
        _chevron = labIcon(QStringLiteral("expand_more"), 22, VelinorColors::textSecondary(), _head);
        row->addWidget(_chevron, 0, Qt::AlignVCenter);
        column->addWidget(_head);

        _details = new QWidget(this);
        _details->setObjectName(name + QStringLiteral("-details"));
        auto *rows = new QVBoxLayout(_details);
        // The left margin of 36 is the head's icon width of 24 plus its spacing of 12, which lines
        // the rows up with the title.
        rows->setContentsMargins(36, 4, 0, 2);
        rows->setSpacing(2);
        if (!endpoint.connectError.isEmpty())
            rows->addWidget(detailRow(QStringLiteral("Подключение"), endpoint.connectError, false, _details));
        for (const TargetSummary &target : targetSummaries(endpoint)) {
            QString value = QStringLiteral("%1/%2").arg(target.ok).arg(target.all);
            // Guards the division: a target without a measured delay shows its counts alone, such
            // as "0/2".
            if (target.delays > 0)
                value += QStringLiteral(" · %1 мс").arg(labRoundHalfAway(double(target.delaySum) / double(target.delays)));
            // The row gets a check mark only if all probes of the target succeeded; 1 of 2 is
            // shown as an error.
            rows->addWidget(detailRow(target.label, value, target.ok == target.all, _details));
        }
        // Added whatever the outcome, so the details are not empty even when no target was probed.
        rows->addWidget(detailRow(QStringLiteral("Подключение входа"), QStringLiteral("%1 мс").arg(endpoint.connectMs),
                                  endpoint.connected, _details));
        // Matches the initial _expanded of false; the two must agree, or the first click would
        // seem to do nothing.
        _details->setVisible(false);
        column->addWidget(_details);
    }

    bool isExpanded() const { return _expanded; }
    void setExpanded(bool expanded)
    {
        _expanded = expanded;
        _details->setVisible(expanded);
        // Draws the arrow afresh from the upright icon on each call, so turns do not add up:
        // collapsing simply uses it without the rotation.
        QPixmap arrow = VelinorIcons::pixmap(QStringLiteral("expand_more"), 22, VelinorColors::textSecondary());
        if (expanded)
            arrow = arrow.transformed(QTransform().rotate(180));
        _chevron->setPixmap(arrow);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The event position and the geometry of _head are both in the tile's coordinates, so they
        // compare directly. Clicks on the open details fall outside the head and do not collapse
        // the tile.
        if (event->button() == Qt::LeftButton && _head->geometry().contains(event->position().toPoint()))
            setExpanded(!_expanded);
        QFrame::mouseReleaseEvent(event);
    }

private:
    QWidget *_head = nullptr;
    QLabel *_title = nullptr;
    QLabel *_chevron = nullptr;
    QWidget *_details = nullptr;
    bool _expanded = false;
};

// The disabled rule is what the run button shows during a run, when refreshControls() disables it.
QString filledButtonStyle()
{
    return QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 12px; padding: 10px 18px;"
                          " font-weight: 700; }"
                          "QPushButton:disabled { background: %2; color: %3; }")
        .arg(css(primaryColor()), css(withAlpha(primaryColor(), 0.35)), css(withAlpha(Qt::white, 0.7)));
}

// The padding of 9 plus the border of 1.5 makes 10.5 on each side, close to the 10 of the
// borderless filled button, so the two look nearly equal in height side by side.
QString outlinedButtonStyle()
{
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1.5px solid %1; border-radius: 12px;"
                          " padding: 9px 18px; font-weight: 700; }")
        .arg(css(textPrimary()));
}

} // namespace

DeveloperNetworkLabScreen::DeveloperNetworkLabScreen(QWidget *parent)
    : QWidget(parent), _service(DeveloperNetworkLabService::instance())
{
    setObjectName(QStringLiteral("developerNetworkLabScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#developerNetworkLabScreen { background: %1; }").arg(css(VelinorColors::background())));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto *appBar = new QWidget(this);
    appBar->setObjectName(QStringLiteral("networkLabAppBar"));
    appBar->setFixedHeight(56);
    auto *bar = new QHBoxLayout(appBar);
    bar->setContentsMargins(8, 0, 16, 0);
    auto *back = new QToolButton(appBar);
    back->setObjectName(QStringLiteral("networkLabBack"));
    back->setIcon(VelinorIcons::icon(QStringLiteral("arrow_back"), 24, textPrimary()));
    back->setIconSize(QSize(24, 24));
    back->setAutoRaise(true);
    back->setAccessibleName(QStringLiteral("Назад"));
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 8px; }"));
    connect(back, &QToolButton::clicked, this,
            [] { detachLogged(appRouter().go(route_paths::kSupport), "network_lab.back"); });
    bar->addWidget(back);
    bar->addSpacing(4);
    bar->addWidget(label(QStringLiteral("Лаборатория сети"), 18, 700, textPrimary(), appBar, QStringLiteral("networkLabTitle")), 1);
    page->addWidget(appBar);

    auto *body = new QWidget(this);
    // refresh() selects pages by number, so the order of the addWidget() calls matters: 0 is
    // waiting, 1 is denied and 2 is the content.
    _pages = new QStackedLayout(body);
    page->addWidget(body, 1);

    // Waiting for the access check.
    auto *waiting = new QWidget(body);
    auto *waitingLayout = new QVBoxLayout(waiting);
    auto *spinner = new BusyIndicator(36, primaryColor(), waiting);
    spinner->setObjectName(QStringLiteral("network-lab-loading"));
    waitingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    _pages->addWidget(waiting);

    auto *denied = new QWidget(body);
    auto *deniedLayout = new QVBoxLayout(denied);
    QLabel *deniedText = wrapped(QStringLiteral("Лаборатория доступна только разработчику."), 16, 600,
                                 VelinorColors::textSecondary(), denied, QStringLiteral("network-lab-denied"));
    deniedText->setAlignment(Qt::AlignCenter);
    deniedLayout->setContentsMargins(24, 0, 24, 0);
    deniedLayout->addStretch(1);
    deniedLayout->addWidget(deniedText);
    deniedLayout->addStretch(1);
    _pages->addWidget(denied);

    _scroll = pageScrollArea(QStringLiteral("developer-network-lab-scroll"), body);
    QWidget *content = pageContent(QStringLiteral("networkLabContent"));
    auto *centre = new QHBoxLayout(content);
    centre->setContentsMargins(16, 12, 16, 24);
    _column = new QWidget(content);
    _column->setObjectName(QStringLiteral("network-lab-column"));
    _column->setMaximumWidth(kMaxColumnWidth);
    _column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The column takes the width up to its limit; what is left goes to both sides.
    centre->addStretch(0);
    centre->addWidget(_column, 1);
    centre->addStretch(0);
    // Holds the intro, progress, error and report blocks from top to bottom. The cards are made
    // once and then only shown, hidden or given new text.
    _columnLayout = new QVBoxLayout(_column);
    _columnLayout->setContentsMargins(0, 0, 0, 0);
    _columnLayout->setSpacing(14);
    _scroll->setWidget(content);
    _pages->addWidget(_scroll);

    // The intro card.
    QFrame *intro = labCard(QStringLiteral("network-lab-intro"), _column);
    auto *introLayout = new QVBoxLayout(intro);
    introLayout->setContentsMargins(18, 16, 18, 16);
    introLayout->setSpacing(10);
    auto *heading = new QHBoxLayout;
    heading->setSpacing(12);
    heading->addWidget(labIcon(QStringLiteral("science"), 30, primaryColor(), intro), 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(wrapped(QStringLiteral("Полная проверка 16 входов"), 17, 700, textPrimary(), intro,
                              QStringLiteral("network-lab-intro-title")));
    titles->addWidget(label(QStringLiteral("Доступно только разработчику"), 13, 600, primaryColor(), intro));
    heading->addLayout(titles, 1);
    introLayout->addLayout(heading);
    // The number of entries, the targets and the duration in these texts are fixed strings. They
    // do not follow the service and have to be edited by hand if the test changes.
    introLayout->addWidget(wrapped(
        QStringLiteral("По очереди подключит каждый TCP Reality, WebSocket и gRPC вход, дважды проверит текущий и новый "
                       "Velinor API, ChatGPT, Discord, Telegram, YouTube и контрольный адрес. Обычно занимает 4–8 минут."),
        14, 500, textPrimary(), intro, QStringLiteral("network-lab-intro-text")));
    introLayout->addWidget(wrapped(QStringLiteral("Во время проверки VPN будет переподключаться. В конце прежнее соединение "
                                                  "восстановится, а диагностика отправится автоматически."),
                                   13, 500, VelinorColors::textSecondary(), intro, QStringLiteral("network-lab-intro-note")));
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    _runButton = new QPushButton(intro);
    _runButton->setObjectName(QStringLiteral("network-lab-run"));
    _runButton->setIcon(VelinorIcons::icon(QStringLiteral("play_circle"), 20, Qt::white));
    _runButton->setIconSize(QSize(20, 20));
    _runButton->setCursor(Qt::PointingHandCursor);
    _runButton->setStyleSheet(filledButtonStyle());
    QPointer<DeveloperNetworkLabScreen> self(this);
    connect(_runButton, &QPushButton::clicked, this, [self] {
        if (self)
            detachLogged(self->_run(), "network_lab.run");
    });
    _cancelButton = new QPushButton(QStringLiteral("Остановить"), intro);
    _cancelButton->setObjectName(QStringLiteral("network-lab-cancel"));
    _cancelButton->setCursor(Qt::PointingHandCursor);
    _cancelButton->setStyleSheet(outlinedButtonStyle());
    connect(_cancelButton, &QPushButton::clicked, this, [this] { _cancel(); });
    buttons->addWidget(_runButton);
    buttons->addWidget(_cancelButton);
    buttons->addStretch(1);
    introLayout->addLayout(buttons);
    _columnLayout->addWidget(intro);

    // The progress card.
    QFrame *progressCard = labCard(QStringLiteral("network-lab-progress"), _column);
    _progressCard = progressCard;
    auto *progressLayout = new QVBoxLayout(progressCard);
    progressLayout->setContentsMargins(18, 14, 18, 14);
    progressLayout->setSpacing(8);
    _stageLabel = wrapped(QString(), 15, 700, textPrimary(), progressCard, QStringLiteral("network-lab-stage"));
    _progressBar = new QProgressBar(progressCard);
    _progressBar->setObjectName(QStringLiteral("network-lab-progress-bar"));
    // Thousandths of the whole run, which moves the bar more smoothly than percent would.
    // refreshControls() scales the fraction by the same 1000.
    _progressBar->setRange(0, 1000);
    _progressBar->setTextVisible(false);
    _progressBar->setFixedHeight(8);
    _progressBar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                                               "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                                    .arg(css(VelinorColors::surfaceLight()), css(primaryColor())));
    _stepsLabel = label(QString(), 13, 500, VelinorColors::textSecondary(), progressCard, QStringLiteral("network-lab-steps"));
    progressLayout->addWidget(_stageLabel);
    progressLayout->addWidget(_progressBar);
    progressLayout->addWidget(_stepsLabel);
    _columnLayout->addWidget(progressCard);

    // The error card.
    QFrame *errorCard = labCard(QStringLiteral("network-lab-error"), _column, VelinorColors::error());
    _errorCard = errorCard;
    auto *errorLayout = new QHBoxLayout(errorCard);
    errorLayout->setContentsMargins(16, 12, 16, 12);
    errorLayout->setSpacing(10);
    errorLayout->addWidget(labIcon(QStringLiteral("info"), 20, VelinorColors::error(), errorCard), 0, Qt::AlignTop);
    _errorLabel = wrapped(QString(), 14, 600, textPrimary(), errorCard, QStringLiteral("network-lab-error-text"));
    errorLayout->addWidget(_errorLabel, 1);
    _columnLayout->addWidget(errorCard);

    // The latest report: header and tiles, rebuilt when it changes.
    _reportBox = new QWidget(_column);
    _reportBox->setObjectName(QStringLiteral("network-lab-report"));
    _reportLayout = new QVBoxLayout(_reportBox);
    _reportLayout->setContentsMargins(0, 4, 0, 0);
    _reportLayout->setSpacing(10);
    _columnLayout->addWidget(_reportBox);
    // Takes up the spare height, keeping the cards at the top when the content is short.
    _columnLayout->addStretch(1);

    // Puts the widgets in their starting state, with the waiting page up as long as access is
    // unknown. Both calls come last because they use widgets made above, and _load() starts
    // running at once, up to its first real wait.
    refresh();
    detachLogged(_load(), "network_lab.load");
}

// Leaving the page does not call _cancel(). The progress callback and the coroutines find their
// QPointer null and return without touching the screen.
DeveloperNetworkLabScreen::~DeveloperNetworkLabScreen() = default;

// Turns a stage name into the line above the progress bar. For "probing", endpoint A and target B
// give "Проверяю A · B". A name not listed here, such as the "preparing" set by _run(), gets the
// last text.
QString DeveloperNetworkLabScreen::stageText(const DeveloperNetworkLabProgress &progress)
{
    if (progress.stage == QLatin1String("connecting"))
        return QStringLiteral("Подключаю ") + progress.endpoint;
    if (progress.stage == QLatin1String("probing"))
        return QStringLiteral("Проверяю ") + progress.endpoint + QStringLiteral(" · ") + progress.target;
    if (progress.stage == QLatin1String("endpoint_done"))
        return progress.endpoint + QStringLiteral(": готово");
    if (progress.stage == QLatin1String("uploading"))
        return QStringLiteral("Отправляю итоговую диагностику");
    if (progress.stage == QLatin1String("canceling"))
        return QStringLiteral("Останавливаю и восстанавливаю подключение");
    return QStringLiteral("Подготавливаю проверку");
}

QCoro::Task<> DeveloperNetworkLabScreen::_load()
{
    QPointer<DeveloperNetworkLabScreen> self(this);
    auto asking = _service.isAllowed();
    const bool allowed = co_await std::move(asking);
    // The screen may have been destroyed during the wait, so from here on members are reached only
    // through `self` and after a check.
    if (!self)
        co_return;
    std::optional<DeveloperNetworkLabReport> latest;
    // The stored report is read only for an allowed user, and only if no run has supplied one
    // already.
    if (!self->_report && allowed) {
        auto loading = self->_service.loadLatestReport();
        latest = co_await std::move(loading);
        if (!self)
            co_return;
    }
    // Set only after the report has been read as well, so the waiting page stays up until the
    // content page can appear complete.
    self->_allowed = allowed;
    // A run that ended meanwhile keeps its report.
    if (!self->_report)
        self->_report = std::move(latest);
    self->refresh();
}

QCoro::Task<> DeveloperNetworkLabScreen::_run()
{
    // Stops a second run while one is going, and any run while access is refused or not yet known:
    // an empty _allowed also differs from true.
    if (_running || _allowed != true)
        co_return;
    QPointer<DeveloperNetworkLabScreen> self(this);
    // Set before the first wait, so a second click that arrives during the run is turned away by
    // the check above.
    _running = true;
    _error.clear();
    // A placeholder of 0 steps out of 1, shown until the service reports its first real step.
    _progress = DeveloperNetworkLabProgress{0, 1, QStringLiteral("preparing"), QString(), QString()};
    refresh();
    // Captures the QPointer and not `this`, because the service may report a step after the screen
    // is gone. Only the controls are refreshed: the report does not change during a run, and
    // refresh() would serialise it at each step.
    DeveloperNetworkLabService::ProgressCallback onProgress = [self](const DeveloperNetworkLabProgress &step) {
        if (!self)
            return;
        self->_progress = step;
        self->refreshControls();
    };
    std::optional<QString> failure;
    try {
        auto running = _service.run(std::move(onProgress));
        DeveloperNetworkLabReport report = co_await std::move(running);
        if (!self)
            co_return;
        // Assigned only when the run returns a report, so a failed run leaves the previous one on
        // screen.
        self->_report = std::move(report);
    } catch (...) {
        // Catches everything, because _running has to be cleared below however the run ends;
        // otherwise the run button would stay disabled. The text is kept in a local until `self`
        // has been checked.
        failure = exceptionText(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure)
        self->_error = *failure;
    self->_running = false;
    self->refresh();
}

// Only passes the request on. _running stays true until the wait in _run() is over, so the run
// button stays disabled while the service winds down.
void DeveloperNetworkLabScreen::_cancel()
{
    _service.cancel();
    // The step counts are carried over, so the bar keeps its place and just the stage text
    // changes. Without any progress the values are 0 of 1.
    const int done = _progress ? _progress->done : 0;
    const int total = _progress ? _progress->total : 1;
    _progress = DeveloperNetworkLabProgress{done, total, QStringLiteral("canceling"), QString(), QString()};
    refreshControls();
}

void DeveloperNetworkLabScreen::copyUploadId()
{
    // An empty ID counts as none; rebuildReport() makes no copy button in that case either.
    if (!_report || _report->uploadId.isEmpty())
        return;
    QPointer<DeveloperNetworkLabScreen> self(this);
    Clipboard::setText(_report->uploadId);
    // Checked after the clipboard call, so that no message is raised on a screen that is gone or
    // hidden.
    if (self && isVisible())
        showSnackBar(this, QStringLiteral("ID диагностики скопирован"), kCopiedSnack);
}

void DeveloperNetworkLabScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateWidth();
}

void DeveloperNetworkLabScreen::updateWidth()
{
    const bool wide = width() >= kWideWidth;
    // Resizing does further work only when the width crosses the limit. A width equal to
    // kWideWidth already counts as wide.
    if (wide == _wide)
        return;
    _wide = wide;
    const int side = wide ? 28 : 16;
    if (QWidget *content = _scroll->widget())
        content->layout()->setContentsMargins(side, 12, side, 24);
    // The report header is arranged differently in the two layouts. rebuildReport() compares _wide
    // as well, so it goes ahead even though the report is the same.
    rebuildReport();
    emit stateChanged();
}

void DeveloperNetworkLabScreen::refresh()
{
    // Tests whether there is an answer at all, not what it says; the value is read only in the
    // else branch.
    if (!_allowed)
        _pages->setCurrentIndex(0);
    else
        _pages->setCurrentIndex(*_allowed ? 2 : 1);
    rebuildReport();
    refreshControls();
}

// Derives the buttons, the progress card and the error card from the state members alone, so it
// can be called at any time and any number of times.
void DeveloperNetworkLabScreen::refreshControls()
{
    _runButton->setText(_running ? QStringLiteral("Проверка идёт") : QStringLiteral("Запустить тест"));
    _runButton->setEnabled(!_running);
    _cancelButton->setVisible(_running);
    // _progress keeps its last value after a run, so _running decides whether the card is seen.
    const bool showProgress = _running && _progress;
    _progressCard->setVisible(showProgress);
    if (showProgress) {
        _stageLabel->setText(stageText(*_progress));
        // A fraction of 0.125 sets the bar to 125. Rounding avoids losing a step to a product that
        // lands just below a whole number.
        _progressBar->setValue(int(std::lround(_progress->fraction() * 1000)));
        // The noun follows the total and is in the genitive that "из" asks for, as in "0 из 1
        // шага" and "3 из 16 шагов", which is why the last two forms are the same.
        _stepsLabel->setText(QStringLiteral("%1 из %2 %3")
                                 .arg(_progress->done)
                                 .arg(_progress->total)
                                 .arg(russianPlural(_progress->total, QStringLiteral("шага"), QStringLiteral("шагов"),
                                                    QStringLiteral("шагов"))));
    }
    // An empty _error means no error, and _run() clears it at the start. The label is set either
    // way, as it can't be seen while its card is hidden.
    _errorCard->setVisible(!_error.isEmpty());
    _errorLabel->setText(QStringLiteral("Не удалось завершить проверку: ") + _error);
    emit stateChanged();
}

void DeveloperNetworkLabScreen::rebuildReport()
{
    // Reports are compared by content through their JSON form, and a missing report compares as an
    // empty optional.
    const std::optional<Json> shown = _report ? std::optional<Json>(_report->toJson()) : std::nullopt;
    // More than a saving: a rebuild makes new tiles, which start collapsed. Returning here keeps
    // the tiles the user has opened when refresh() runs for another reason, such as the start of a
    // run.
    if (shown == _shownReport && _shownWide == _wide)
        return;
    _shownReport = shown;
    _shownWide = _wide;
    emptyLayout(_reportLayout);
    _reportBox->setVisible(_report.has_value());
    if (!_report)
        return;
    const DeveloperNetworkLabReport &report = *_report;

    _reportLayout->addWidget(label(QStringLiteral("Последний результат"), 18, 700, textPrimary(), _reportBox,
                                   QStringLiteral("network-lab-report-title")));
    auto *header = new QWidget(_reportBox);
    header->setObjectName(QStringLiteral("network-lab-report-header"));
    auto *pills = new QWidget(header);
    pills->setObjectName(QStringLiteral("network-lab-pills"));
    auto *pillRow = new QHBoxLayout(pills);
    pillRow->setContentsMargins(0, 0, 0, 0);
    pillRow->setSpacing(8);
    // Sets the order of the pills. All three are shown even when a count is 0, and the first word
    // picks the look through verdictLook().
    const std::pair<const char *, int> counts[] = {
        {"healthy", report.healthyCount()}, {"degraded", report.degradedCount()}, {"failed", report.failedCount()}};
    for (const auto &[verdict, count] : counts) {
        const VerdictLook look = verdictLook(QLatin1String(verdict));
        pillRow->addWidget(statusPill(look.headerPill + QStringLiteral(" %1").arg(count), look.color, pills,
                                      QStringLiteral("network-lab-pill-%1").arg(QLatin1String(verdict))));
    }
    pillRow->addStretch(1);
    // Stays null when the report has no upload ID, and both layouts below check for that.
    QPushButton *copy = nullptr;
    if (!report.uploadId.isEmpty()) {
        copy = new QPushButton(QStringLiteral("ID ") + report.uploadId, header);
        copy->setObjectName(QStringLiteral("network-lab-copy-id"));
        copy->setIcon(VelinorIcons::icon(QStringLiteral("content_copy"), 18, primaryColor()));
        copy->setIconSize(QSize(18, 18));
        copy->setCursor(Qt::PointingHandCursor);
        copy->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 6px 4px;"
                                           " font-weight: 700; text-align: left; }")
                                .arg(css(primaryColor())));
        copy->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The ID is read from _report at the time of the click and is not stored in the lambda.
        connect(copy, &QPushButton::clicked, this, [this] { copyUploadId(); });
    }
    // The header gets its layout only here, since a widget holds one layout at a time. Wide puts
    // the pills and the ID button on one line; narrow places the button underneath.
    if (_wide) {
        auto *row = new QHBoxLayout(header);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        row->addWidget(pills, 1);
        if (copy)
            row->addWidget(copy, 0, Qt::AlignVCenter);
    } else {
        auto *column = new QVBoxLayout(header);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addWidget(pills);
        if (copy)
            column->addWidget(copy, 0, Qt::AlignLeft);
    }
    _reportLayout->addWidget(header);
    // The position in the report becomes the number in the tile's object name, starting from 0 on
    // each rebuild. That reuse is why the old tiles are taken out of the layout first.
    for (qsizetype i = 0; i < report.endpoints.size(); ++i)
        _reportLayout->addWidget(new EndpointTile(report.endpoints.at(i), int(i), _reportBox));
}
