/*
 * Builds the support page as a scrolling column of action cards, a scan result panel and FAQ
 * tiles, and runs the tasks behind the cards. The constructor creates the widgets once; after
 * that, state lives in a few flags and the latest scan, and refresh() writes it all into the
 * views. Export, upload and scan share one pattern: set the busy flag, refresh, wait for a
 * service, show a message, clear the flag, refresh again. While a flag is set its card has no
 * action. The screen may be destroyed during a wait, so these tasks hold a QPointer to it and test
 * it before going on.
 */
#include "screens/support/support_screen.h"

#include "core/async_tasks.h"
#include "core/json.h"
#include "core/route_paths.h"
#include "core/router.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "platform/clipboard.h"
#include "platform/file_reveal.h"
#include "platform/url_launcher.h"
#include "screens/account/account_widgets.h"
#include "services/developer_network_lab_service.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/whitelist_probe_service.h"
#include "widgets/screen_kit.h"
#include "widgets/snack_bar.h"
#include "widgets/velinor_icons.h"
#include "widgets/wrap_row.h"

#include <QDir>
#include <QFrame>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTextLayout>
#include <QTransform>
#include <QUrl>
#include <QVBoxLayout>

using namespace std::chrono_literals;
using namespace screen_kit;

namespace {

// How long messages stay: 3 s for a finished export, 4 s for a failed export, a finished upload
// and both scan outcomes, 5 s for the longer upload failure texts.
constexpr std::chrono::milliseconds kShortSnack = 3s;
constexpr std::chrono::milliseconds kSnack = 4s;
constexpr std::chrono::milliseconds kLongSnack = 5s;

// `text` in at most two lines of `width`, the second cut with an ellipsis.
QString twoLines(const QString &text, const QFont &font, qreal width)
{
    // A width of zero or less leaves nothing to break lines against, so the text comes back whole.
    if (width <= 0)
        return text;
    // The layout finds the same break points as word-wrapped text. Each line needs its width
    // before the next createLine(), because that width decides where the next line starts.
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    QTextLine second = layout.createLine();
    // An invalid line means the text ran out: everything fitted in the first line. The layout
    // still has to be closed on this way out.
    if (!second.isValid()) {
        layout.endLayout();
        return text;
    }
    second.setLineWidth(width);
    // The third line is created only to learn whether text remains after two; it is never measured
    // or shown.
    const bool more = layout.createLine().isValid();
    layout.endLayout();
    if (!more)
        return text;
    // If the first line takes characters 0 to 11, head is those 12 without the space at the break,
    // and rest runs from character 12 to the end of the text, not just to the end of line two, so
    // that the cut has something to shorten. The explicit newline pins the break where it was
    // measured.
    const QString head = text.mid(first.textStart(), first.textLength()).trimmed();
    const QString rest = text.mid(second.textStart());
    return head + QLatin1Char('\n') + elided(QFontMetricsF(font), rest, width);
}

QLabel *iconLabel(const QString &name, int size, const QColor &color, QWidget *parent, bool flipped = false)
{
    auto *label = new QLabel(parent);
    QPixmap pixmap = VelinorIcons::pixmap(name, size, color);
    // A half turn makes a downward arrow point up, which gives FaqTile its collapse mark from the
    // same icon.
    if (flipped)
        pixmap = pixmap.transformed(QTransform().rotate(180));
    label->setPixmap(pixmap);
    label->setFixedSize(size, size);
    label->setStyleSheet(QStringLiteral("background: transparent;"));
    return label;
}

} // namespace

namespace support_ui {

// A rounded card on the brand gradient: glyph, title, subtitle and a forward
// arrow; a tap runs its action when it has one.
class SupportCard : public QWidget {
public:
    // The name is also the stem of the child names: "support-lab" gives "support-lab-glyph",
    // "support-lab-title" and "support-lab-subtitle". Title and subtitle start empty, so a card
    // shows only its glyph and arrow until set() is called.
    SupportCard(const QString &name, const QString &glyph, QWidget *parent) : QWidget(parent)
    {
        setObjectName(name);
        setMinimumHeight(84);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(18, 14, 14, 14);
        row->setSpacing(14);
        // Words get size 18, symbols 28. "LAB" and "ID" are longer than one unit and start with a
        // letter, so they count as words. An emoji such as the speech bubble also takes two UTF-16
        // units, but its first is a surrogate and not a letter, so it stays large.
        _glyph = label(glyph, glyph.size() > 1 && glyph.at(0).isLetter() ? 18 : 28, 800, Qt::white, this,
                       name + QStringLiteral("-glyph"));
        _glyph->setFixedWidth(48);
        _glyph->setAlignment(Qt::AlignCenter);
        row->addWidget(_glyph);
        auto *column = new QVBoxLayout;
        column->setSpacing(3);
        _title = label(QString(), 16, 700, Qt::white, this, name + QStringLiteral("-title"));
        _subtitle = label(QString(), 13, 500, withAlpha(Qt::white, 0.82), this, name + QStringLiteral("-subtitle"));
        _subtitle->setWordWrap(true);
        column->addWidget(_title);
        column->addWidget(_subtitle);
        row->addLayout(column, 1);
        _arrow = iconLabel(QStringLiteral("chevron_right"), 22, withAlpha(Qt::white, 0.85), this);
        row->addWidget(_arrow, 0, Qt::AlignVCenter);
    }

    // Replaces the texts and the action together. An empty action makes the card inert and gives
    // it the plain arrow cursor; refresh() uses this to block a second start while a task runs.
    void set(const QString &title, const QString &subtitle, std::function<void()> action)
    {
        _fullTitle = title;
        _fullSubtitle = subtitle;
        _action = std::move(action);
        setCursor(_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
        fit();
    }
    bool hasAction() const { return bool(_action); }
    QString title() const { return _fullTitle; }
    QString subtitle() const { return _fullSubtitle; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Only the colours of the brand gradient are kept as they come. The end points are set to
        // the card's corners in pixels, and logical mode makes Qt read them as such rather than as
        // fractions of the shape.
        QLinearGradient gradient = VelinorColors::brandGradient();
        gradient.setStart(0, 0);
        gradient.setFinalStop(width(), height());
        gradient.setCoordinateMode(QGradient::LogicalMode);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawRoundedRect(QRectF(rect()), 20, 20);
    }
    // The tap counts on release, with the pointer still over the card. Qt delivers the release to
    // where the press began even if the pointer has moved away, so dragging off the card cancels
    // the tap.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _action) {
            // The action may rebuild the card; it runs on a copy.
            const std::function<void()> action = _action;
            action();
        }
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        fit();
    }

private:
    // Cuts the texts to the current width. It always starts from the stored full texts, so a card
    // that grows wider gets its words back.
    void fit()
    {
        // Title and subtitle share one column, so the title's width serves for both. The floor of
        // 40 keeps a usable width while the label is still very narrow.
        const qreal width = std::max(40, _title->width());
        _title->setText(elided(QFontMetricsF(_title->font()), _fullTitle, width));
        _subtitle->setText(twoLines(_fullSubtitle, _subtitle->font(), width));
    }

    QLabel *_glyph = nullptr;
    QLabel *_title = nullptr;
    QLabel *_subtitle = nullptr;
    QLabel *_arrow = nullptr;
    // The uncut texts. The labels may hold shortened versions, so title() and subtitle() answer
    // from these.
    QString _fullTitle;
    QString _fullSubtitle;
    std::function<void()> _action;
};

// A reachable entry: a check and the target's label on one line.
QWidget *probeChip(const QString &text, QWidget *parent)
{
    auto *chip = new QFrame(parent);
    chip->setObjectName(QStringLiteral("support-probe-chip"));
    // The object name in the selector matters: QLabel is a QFrame too, so a bare QFrame rule would
    // also put the border around the icon and the text inside the chip.
    chip->setStyleSheet(QStringLiteral("QFrame#support-probe-chip { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(css(withAlpha(VelinorColors::success(), 0.14)), css(withAlpha(VelinorColors::success(), 0.5))));
    auto *row = new QHBoxLayout(chip);
    row->setContentsMargins(8, 5, 10, 5);
    row->setSpacing(6);
    row->addWidget(iconLabel(QStringLiteral("check_circle"), 16, VelinorColors::success(), chip));
    // Created empty because the cut has to be measured with the label's own font. The text gets at
    // most 170 pixels, and the tooltip carries it in full.
    QLabel *name = label(QString(), 12, 600, textPrimary(), chip, QStringLiteral("support-probe-chip-label"));
    name->setText(elided(QFontMetricsF(name->font()), text, 170));
    name->setToolTip(text);
    row->addWidget(name);
    return chip;
}

// A thin bar filled to `value` (0..1).
class ScanProgressBar : public QWidget {
public:
    explicit ScanProgressBar(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("support-scan-progress"));
        setFixedHeight(6);
    }
    // Values outside the range are pulled back to 0 or 1, so a done count above the total still
    // paints a full bar.
    void set(qreal value, const QColor &color)
    {
        _value = std::clamp(value, 0.0, 1.0);
        _color = color;
        update();
    }
    qreal value() const { return _value; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(VelinorColors::surfaceLight());
        painter.drawRoundedRect(QRectF(rect()), 3, 3);
        // At 0 only the track is painted. Otherwise the fill takes its share of the width: 0.25 on
        // a bar 200 pixels wide gives 50.
        if (_value > 0) {
            painter.setBrush(_color);
            painter.drawRoundedRect(QRectF(0, 0, width() * _value, height()), 3, 3);
        }
    }

private:
    qreal _value = 0;
    QColor _color;
};

// The scan card's companion: progress during a scan, then the stored result. It keeps no scan
// state itself; show() builds the content anew from its arguments.
class WhitelistScanPanel : public QFrame {
public:
    explicit WhitelistScanPanel(QWidget *parent) : QFrame(parent)
    {
        setObjectName(QStringLiteral("support-scan-panel"));
        setStyleSheet(QStringLiteral("QFrame#support-scan-panel { background: %1; border: 1px solid %2; border-radius: 18px; }")
                          .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
        _column = new QVBoxLayout(this);
        _column->setContentsMargins(16, 14, 16, 16);
        _column->setSpacing(10);
    }

    // Hides QWidget::show() for calls through this type, so the caller switches the panel on and
    // off with setVisible(). The snapshot is the last one stored: during a repeat scan the counts
    // and chips are still those of the previous scan, while the bar follows the new one.
    void show(bool scanning, int done, int total, const std::optional<WhitelistProbeSnapshot> &snapshot)
    {
        // The rows of the previous call have to go first. refresh() comes here on every progress
        // step, and the rows would otherwise pile up.
        emptyLayout(_column);
        auto *heading = new QWidget(this);
        auto *headingRow = new QHBoxLayout(heading);
        headingRow->setContentsMargins(0, 0, 0, 0);
        headingRow->setSpacing(8);
        headingRow->addWidget(iconLabel(scanning ? QStringLiteral("explore") : QStringLiteral("check_circle"), 20,
                                        scanning ? primaryColor() : VelinorColors::success(), heading));
        headingRow->addWidget(label(scanning ? QStringLiteral("Идёт проверка сети") : QStringLiteral("Последний скан сохранён"),
                                    15, 700, textPrimary(), heading, QStringLiteral("support-scan-panel-title")),
                              1);
        if (snapshot)
            headingRow->addWidget(label(connectivityText(*snapshot), 12, 600, VelinorColors::textMuted(), heading,
                                        QStringLiteral("support-scan-panel-connectivity")));
        _column->addWidget(heading);

        auto *bar = new ScanProgressBar(this);
        // 12 of 48 targets fill a quarter of the bar. A total of 0 gives an empty bar instead of a
        // division by zero; a stored result shows a full one.
        if (scanning)
            bar->set(total > 0 ? qreal(done) / total : 0.0, primaryColor());
        else
            bar->set(1.0, VelinorColors::success());
        _column->addWidget(bar);

        const auto addLine = [this](const QString &text, const QString &name) {
            QLabel *line = label(text, 13, 500, VelinorColors::textSecondary(), this, name);
            line->setWordWrap(true);
            _column->addWidget(line);
        };
        // refresh() calls this only during a scan or with a snapshot at hand, so no snapshot means
        // a first scan is under way and there are no counts to show yet.
        if (!snapshot) {
            addLine(QStringLiteral("Не закрывай приложение до конца проверки."), QStringLiteral("support-scan-panel-hint"));
            return;
        }
        addLine(QStringLiteral("Доступно входов: %1/%2. Всего целей: %3/%4.")
                    .arg(snapshot->entryReachableCount())
                    .arg(snapshot->entryTotal())
                    .arg(snapshot->reachableCount())
                    .arg(snapshot->results.size()),
                QStringLiteral("support-scan-panel-counts"));
        // At most the first three reachable entries get a chip; the counts line above covers the
        // rest. With none reachable the row is left out altogether.
        const QList<WhitelistProbeResult> entries = snapshot->reachableEntries();
        if (!entries.isEmpty()) {
            auto *chips = new WrapRow(8, this);
            chips->setObjectName(QStringLiteral("support-scan-chips"));
            for (const WhitelistProbeResult &entry : entries.mid(0, 3))
                chips->add(probeChip(entry.target.label, chips));
            _column->addWidget(chips);
        }
        addLine(QStringLiteral("После скана включи Wi-Fi и отправь диагностику, результат уже попадёт в отчёт."),
                QStringLiteral("support-scan-panel-after"));
    }

private:
    // The connection kinds as the snapshot names them; a query that failed
    // (its English text stays in the saved report) shows in Russian.
    static QString connectivityText(const WhitelistProbeSnapshot &snapshot)
    {
        QStringList names;
        for (const QString &name : snapshot.connectivity)
            names << (name.startsWith(QLatin1String("error:")) ? QStringLiteral("сеть не определена") : name);
        // Duplicates are removed after the replacement, so two queries that failed with different
        // errors show the Russian phrase once. An empty list falls back to the snapshot's own
        // label.
        names.removeDuplicates();
        return names.isEmpty() ? snapshot.connectivityLabel() : names.join(QLatin1Char(','));
    }

    QVBoxLayout *_column = nullptr;
};

// A question that opens to its answer.
class FaqTile : public QFrame {
public:
    FaqTile(int number, const QString &question, const QString &answer, QWidget *parent) : QFrame(parent)
    {
        const QString name = QStringLiteral("support-faq-%1").arg(number);
        setObjectName(name);
        setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 16px; }")
                          .arg(name, css(VelinorColors::surface()), css(VelinorColors::border())));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(16, 12, 12, 12);
        column->setSpacing(8);
        // The question sits in a widget of its own so that its geometry can serve as the clickable
        // area.
        _row = new QWidget(this);
        _row->setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(_row);
        row->setContentsMargins(0, 0, 0, 0);
        QLabel *questionLabel = label(question, 14, 600, Qt::white, _row, name + QStringLiteral("-question"));
        questionLabel->setWordWrap(true);
        row->addWidget(questionLabel, 1);
        // Both arrows exist from the start and apply() shows one of them, so toggling never has to
        // redraw an icon.
        _more = iconLabel(QStringLiteral("expand_more"), 22, VelinorColors::textSecondary(), _row);
        _less = iconLabel(QStringLiteral("expand_more"), 22, VelinorColors::textSecondary(), _row, true);
        row->addWidget(_more);
        row->addWidget(_less);
        column->addWidget(_row);
        // A constant of ours: the line height needs the rich-text form.
        _answer = new QLabel(this);
        _answer->setObjectName(name + QStringLiteral("-answer"));
        _answer->setTextFormat(Qt::RichText);
        // Escaping keeps characters such as < and & literal inside the rich text. The percent sign
        // after 150 has no digit behind it, so arg() does not take it for a placeholder.
        _answer->setText(QStringLiteral("<div style=\"line-height:150%\">%1</div>").arg(answer.toHtmlEscaped()));
        _answer->setWordWrap(true);
        _answer->setFont(makeFont(13, 500));
        _answer->setStyleSheet(QStringLiteral("background: transparent; border: none; color: %1;")
                                   .arg(css(VelinorColors::textSecondary())));
        column->addWidget(_answer);
        apply();
    }
    bool isExpanded() const { return _expanded; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Both the row's geometry and the event position are in the tile's coordinates. A click on
        // the open answer falls outside the row and leaves the tile as it is.
        if (event->button() == Qt::LeftButton && _row->geometry().contains(event->position().toPoint())) {
            _expanded = !_expanded;
            apply();
        }
    }

private:
    // Brings the three widgets in line with _expanded. The constructor calls it as well, which is
    // why a tile starts closed with only the downward arrow showing.
    void apply()
    {
        _answer->setVisible(_expanded);
        _more->setVisible(!_expanded);
        _less->setVisible(_expanded);
    }

    bool _expanded = false;
    QWidget *_row = nullptr;
    QLabel *_more = nullptr;
    QLabel *_less = nullptr;
    QLabel *_answer = nullptr;
};

} // namespace support_ui

using support_ui::SupportCard;

// Telegram passes the start value on to the bot when the user opens the chat through the link.
QString SupportScreen::supportBotDeepLink() { return AccountUi::supportBotLink() + QStringLiteral("?start=feedback"); }

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its order decides the tile numbers, which start at 1.
const QList<std::pair<QString, QString>> &SupportScreen::faq()
{
    static const QList<std::pair<QString, QString>> pairs{
        {QStringLiteral("Не подключается"),
         QStringLiteral("Проверь активность подписки в разделе Профиль. Попробуй запасной или совместимый вход — они "
                        "помогают, когда обычный вход режется сетью.")},
        {QStringLiteral("Как продлить подписку?"),
         QStringLiteral("Перейди в раздел Главная → Купить или используй раздел Профиль → Купить подписку.")},
        {QStringLiteral("Что такое умный режим?"),
         QStringLiteral("В умном режиме российские сайты (ВК, Яндекс) открываются напрямую, а заблокированные — через "
                        "Velinor. Это ускоряет работу.")},
        {QStringLiteral("Какой вход выбрать?"),
         QStringLiteral("Обычно оставь Автовыбор. Если нужен конкретный регион — выбери страну, а при проблемной сети "
                        "попробуй запасной или совместимый вход.")},
        {QStringLiteral("Как поделиться ключом с другим приложением?"),
         QStringLiteral("Скопируй ключ в разделе Профиль и вставь в Hiddify или другой клиент.")},
    };
    return pairs;
}

SupportScreen::SupportScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("supportScreen"));
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#supportScreen { background: %1; }").arg(css(VelinorColors::background())));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto *appBar = new QWidget(this);
    appBar->setObjectName(QStringLiteral("supportAppBar"));
    appBar->setFixedHeight(56);
    auto *bar = new QHBoxLayout(appBar);
    bar->setContentsMargins(20, 0, 20, 0);
    bar->addWidget(label(QStringLiteral("Поддержка"), 18, 700, textPrimary(), appBar, QStringLiteral("supportTitle")));
    page->addWidget(appBar);

    auto *scroll = pageScrollArea(QStringLiteral("supportScroll"), this);
    // Created without a parent; setWidget() below hands it to the scroll area, which then owns it
    // along with the cards inside.
    QWidget *content = pageContent(QStringLiteral("supportContent"));
    auto *body = new QVBoxLayout(content);
    body->setContentsMargins(20, 8, 20, 24);
    body->setSpacing(12);
    scroll->setWidget(content);
    page->addWidget(scroll, 1);

    // The card actions capture this pointer instead of a raw this. It turns null when the screen
    // is destroyed, and the actions then do nothing.
    QPointer<SupportScreen> self(this);
    auto *telegram = new SupportCard(QStringLiteral("support-telegram"), QStringLiteral("💬"), content);
    telegram->set(QStringLiteral("Написать в Velinor Support"), QStringLiteral("Официальный бот примет обращение"),
                  [self] {
                      if (self)
                          detachLogged(self->_openTelegram(), "support.open_telegram");
                  });
    body->addWidget(telegram);
    _labCard = new SupportCard(QStringLiteral("support-lab"), QStringLiteral("LAB"), content);
    // This action only pushes a route and uses nothing of the screen, so it captures nothing.
    // Whether the card can be seen at all is decided in refresh().
    _labCard->set(QStringLiteral("Лаборатория сети"), QStringLiteral("16 входов × Velinor, ChatGPT, Discord и Telegram"),
                  [] { detachLogged(Router::instance().push(route_paths::kNetworkLab), "support.open_lab"); });
    body->addWidget(_labCard);
    _scanCard = new SupportCard(QStringLiteral("support-scan"), QStringLiteral("⌁"), content);
    body->addWidget(_scanCard);
    _scanPanel = new support_ui::WhitelistScanPanel(content);
    body->addWidget(_scanPanel);
    _exportCard = new SupportCard(QStringLiteral("support-export"), QStringLiteral("🧾"), content);
    body->addWidget(_exportCard);
    _uploadCard = new SupportCard(QStringLiteral("support-upload"), QStringLiteral("ID"), content);
    body->addWidget(_uploadCard);

    body->addSpacing(8);
    body->addWidget(label(QStringLiteral("FAQ"), 18, 700, textPrimary(), content, QStringLiteral("support-faq-heading")));
    int number = 1;
    for (const auto &[question, answer] : faq())
        body->addWidget(new support_ui::FaqTile(number++, question, answer, content));
    // Takes up the spare height on a tall window, so the cards stay at the top.
    body->addStretch(1);

    // Has to come after the last card is created: refresh() writes through all the card pointers
    // and gives the scan, export and upload cards their first texts. The two loads start
    // afterwards because they end in refresh() too.
    refresh();
    detachLogged(_loadLatestWhitelistScan(), "support.load_latest_scan");
    detachLogged(_loadDeveloperLabAccess(), "support.load_lab_access");
}

SupportScreen::~SupportScreen() = default;

// Call this after any state change. It rewrites the cards from the flags and emits stateChanged()
// last, so a listener finds the views already up to date.
void SupportScreen::refresh()
{
    QPointer<SupportScreen> self(this);
    _labCard->setVisible(_developerLabAllowed);
    if (_scanning) {
        _scanCard->set(QStringLiteral("Проверяю белый список..."),
                       QStringLiteral("Проверено %1 из %2 %3")
                           .arg(_scanDone)
                           .arg(_scanTotal)
                           .arg(russianEntriesAfterOf(_scanTotal)), {});
    } else {
        _scanCard->set(QStringLiteral("Скан белого списка"), QStringLiteral("Запусти на мобильном интернете без Wi-Fi"),
                       [self] {
                           if (self)
                               detachLogged(self->_runWhitelistScan(), "support.whitelist_scan");
                       });
    }
    // With neither a running scan nor a stored one the panel is hidden and not rebuilt.
    _scanPanel->setVisible(_scanning || _latestScan);
    if (_scanning || _latestScan)
        _scanPanel->show(_scanning, _scanDone, _scanTotal, _latestScan);
    std::function<void()> exportAction;
    if (!_exporting)
        exportAction = [self] {
            if (self)
                detachLogged(self->_exportDiagnostics(), "support.export");
        };
    _exportCard->set(_exporting ? QStringLiteral("Готовлю диагностику...") : QStringLiteral("Выгрузить диагностику"),
                     QStringLiteral("Логи запусков, маршруты и белые списки"), std::move(exportAction));
    std::function<void()> uploadAction;
    if (!_uploading)
        uploadAction = [self] {
            if (self)
                detachLogged(self->_uploadDiagnostics(), "support.upload");
        };
    _uploadCard->set(_uploading ? QStringLiteral("Отправляю диагностику...") : QStringLiteral("Отправить диагностику"),
                     QStringLiteral("Соберёт отчёт и скопирует ID для поддержки"), std::move(uploadAction));
    emit stateChanged();
}

// Without a stored scan the state stays untouched and no refresh is needed.
QCoro::Task<> SupportScreen::_loadLatestWhitelistScan()
{
    // Taken before the first wait, while this is certainly valid. After a wait, members are
    // reached through self once it has been tested.
    QPointer<SupportScreen> self(this);
    auto loading = WhitelistProbeService::instance().loadLatestSnapshot();
    std::optional<WhitelistProbeSnapshot> snapshot = co_await std::move(loading);
    if (!self || !snapshot)
        co_return;
    self->_latestScan = std::move(snapshot);
    self->refresh();
}

// Stores the service's answer; refresh() turns it into the visibility of the lab card.
QCoro::Task<> SupportScreen::_loadDeveloperLabAccess()
{
    QPointer<SupportScreen> self(this);
    auto asking = DeveloperNetworkLabService::instance().isAllowed();
    const bool allowed = co_await std::move(asking);
    if (!self)
        co_return;
    self->_developerLabAllowed = allowed;
    self->refresh();
}

// Uses no member after the wait, so unlike the other tasks it needs no pointer to the screen.
QCoro::Task<> SupportScreen::_openTelegram()
{
    try {
        auto launching = UrlLauncher::shared()->launch(QUrl(supportBotDeepLink()));
        co_await std::move(launching);
    } catch (...) {
        // Opening the bot fails silently.
    }
}

QCoro::Task<> SupportScreen::_exportDiagnostics()
{
    // The flag is set before the first wait, so a second call during an export returns here, even
    // one that did not come from the card.
    if (_exporting)
        co_return;
    QPointer<SupportScreen> self(this);
    _exporting = true;
    refresh();
    // Failure is only noted in the catch and shown later, so that success and failure both reach
    // the ending that clears the flag.
    std::optional<QString> failure;
    try {
        auto exporting = DiagnosticLogService::instance().exportReport();
        const QString path = co_await std::move(exporting);
        if (!self)
            co_return;
        // The copied path uses the platform's separators, backslashes on Windows, while reveal()
        // gets the path as the service returned it.
        Clipboard::setText(QDir::toNativeSeparators(path));
        if (!self)
            co_return;
        // The inner handler takes FileRevealError alone. Any other exception from here goes to the
        // outer catch and is shown as a failed export.
        try {
            FileReveal::shared()->reveal(path);
        } catch (const FileRevealError &) {
            // The file is written and its path copied: the export stands.
            reportTaskFailure(QStringLiteral("support.reveal_export"), std::current_exception());
        }
        showSnackBar(self, QStringLiteral("Файл диагностики создан, путь скопирован"), kShortSnack);
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    // The early returns can leave the flag set: they are taken only when the screen that held it
    // is gone.
    if (!self)
        co_return;
    if (failure)
        showSnackBar(self, QStringLiteral("Не удалось создать диагностику: ") + *failure, kSnack);
    self->_exporting = false;
    self->refresh();
}

QCoro::Task<> SupportScreen::_uploadDiagnostics()
{
    if (_uploading)
        co_return;
    QPointer<SupportScreen> self(this);
    _uploading = true;
    refresh();
    std::optional<QString> failure;
    bool queued = false;
    try {
        auto uploading = DiagnosticUploadService::instance().uploadManual();
        const Json response = co_await std::move(uploading);
        // The shape is checked before the lookup. A reply that is not an object, or has no id,
        // gives an empty id: nothing is copied, and the message then leaves the id out.
        const QString id = response.is_object() && response.contains("id") ? json::text(response["id"]) : QString();
        if (!self)
            co_return;
        if (!id.isEmpty()) {
            Clipboard::setText(id);
            if (!self)
                co_return;
        }
        showSnackBar(self,
                     id.isEmpty() ? QStringLiteral("Диагностика отправлена")
                                  : QStringLiteral("Диагностика отправлена, ID скопирован: ") + id,
                     kSnack);
    } catch (const DiagnosticUploadQueuedException &) {
        // A queued report still counts as a failure for the log entry, but the flag selects the
        // message that it was saved and will be sent later.
        failure = exceptionText(std::current_exception());
        queued = true;
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    // Comes before the screen check, so a failure is passed to the log even if the page was closed
    // during the upload.
    if (failure) {
        Json data = Json::object();
        data["error"] = json::toStd(*failure);
        logEventIfOpen("diagnostics.upload.failed", data);
    }
    if (!self)
        co_return;
    if (failure)
        showSnackBar(self,
                     queued ? QStringLiteral("Диагностика сохранена и будет отправлена после восстановления сети.")
                            : QStringLiteral("Не удалось отправить диагностику. Проверь интернет или сохрани файл для поддержки."),
                     kLongSnack);
    self->_uploading = false;
    self->refresh();
}

QCoro::Task<> SupportScreen::_runWhitelistScan()
{
    if (_scanning)
        co_return;
    QPointer<SupportScreen> self(this);
    _scanning = true;
    // Clears the numbers of an earlier scan. The default total stands in until the catalogue is
    // loaded and its real size is known.
    _scanDone = 0;
    _scanTotal = kDefaultScanTotal;
    refresh();
    std::optional<QString> failure;
    try {
        auto loading = WhitelistProbeService::instance().loadTargetCatalog();
        WhitelistProbeTargetCatalog catalog = co_await std::move(loading);
        if (!self)
            co_return;
        // The size has to be read here, because the catalogue is moved into runScan() below.
        // Passing it on also means the scan works through the same list that gave this total.
        self->_scanTotal = int(catalog.targets.size());
        self->refresh();
        // The callback holds its own copy of the guarded pointer, since a step may be reported
        // after the screen is gone. Each step refreshes the views, which moves both the card's
        // counter and the panel's bar.
        WhitelistProbeService::Progress progress = [self](int done, int total) {
            if (!self)
                return;
            self->_scanDone = done;
            self->_scanTotal = total;
            self->refresh();
        };
        auto scanning = WhitelistProbeService::instance().runScan(std::move(progress), std::move(catalog));
        WhitelistProbeSnapshot snapshot = co_await std::move(scanning);
        if (!self)
            co_return;
        // Stored before the message is put together: the snapshot has been moved from, so the
        // counts are read from _latestScan.
        self->_latestScan = std::move(snapshot);
        showSnackBar(self,
                     QStringLiteral("Скан завершён: входы %1/%2")
                         .arg(self->_latestScan->entryReachableCount())
                         .arg(self->_latestScan->entryTotal()),
                     kSnack);
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    // As with the upload, the failure is logged whether or not the screen still exists.
    if (failure) {
        Json data = Json::object();
        data["error"] = json::toStd(*failure);
        logEventIfOpen("whitelist.scan.failed", data);
    }
    if (!self)
        co_return;
    if (failure)
        showSnackBar(self, QStringLiteral("Не удалось проверить белый список: ") + *failure, kSnack);
    // With the flag down, refresh() makes the card tappable again and switches the panel to the
    // stored result. After a failure that is the previous scan, or no panel if there never was
    // one.
    self->_scanning = false;
    self->refresh();
}
