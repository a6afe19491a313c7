/*
 * Builds the pieces of a chat screen as Qt widgets: a message field, a send control, message
 * bubbles with typing dots, a side panel of sessions and a drop hint. None of them stores or sends
 * a chat: they are given data to show and answer with signals or callbacks. Most of the drawing is
 * done by hand in paint events, with colours taken from the shared theme. The side panel turns
 * sessions into swipeable entries, whose callbacks it passes on as its own signals carrying the
 * session id. Entries are not edited in place: a changed list is rebuilt as a whole.
 */
#include "screens/ai/ai_chat_widgets.h"

#include "core/clock.h"
#include "core/theme.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <functional>

using namespace screen_kit;
using namespace std::chrono_literals;

namespace ai_chat_ui {

QColor userColour() { return QColor(0x66, 0x7e, 0xea); }

// ---- sparkle badge ----

SparkleBadge::SparkleBadge(int size, qreal radius, QWidget *parent) : QWidget(parent), _radius(radius)
{
    setFixedSize(size, size);
}

void SparkleBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(VelinorColors::brandGradient()));
    p.drawRoundedRect(QRectF(rect()), _radius, _radius);
    // The glyph takes 58% of the badge and is centred in it: a 30 px badge gets a 17.4 px glyph,
    // 6.3 px from each edge.
    const qreal glyph = width() * 0.58;
    VelinorIcons::paint(p, QRectF((width() - glyph) / 2, (height() - glyph) / 2, glyph, glyph),
                        QStringLiteral("auto_awesome"), Qt::white);
}

// ---- input ----

ChatInput::ChatInput(QWidget *parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("ai-input"));
    setPlaceholderText(QStringLiteral("Напишите сообщение..."));
    setAcceptDrops(false); // drops belong to the screen
    // Tab moves on to the next widget, so a tab character cannot be typed into a message.
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The font comes before the first fitHeight(), which works out the height from the font's line
    // spacing.
    setFont(makeFont(15));
    setStyleSheet(QStringLiteral("QPlainTextEdit#ai-input { background: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: 20px; padding: 6px 12px; }")
                      .arg(css(VelinorColors::surfaceLight()), css(textPrimary()), css(VelinorColors::border())));
    // The height follows each change of the text. The direct call below gives the still empty
    // field its one-line height, as no change has been signalled yet.
    connect(this, &QPlainTextEdit::textChanged, this, &ChatInput::fitHeight);
    fitHeight();
}

// Return and the keypad's Enter are treated alike. Without Shift the key is used up here and only
// submitted() goes out: the text stays, so clearing it is up to the receiver. With Shift a "\n" is
// inserted, which starts a new text block, the unit fitHeight() walks over. Other keys get the
// editor's normal handling.
void ChatInput::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        emit submitted();
        return;
    }
    if (enter) {
        insertPlainText(QStringLiteral("\n"));
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ChatInput::fitHeight()
{
    // Wrapped lines count as well as typed ones, so a single long paragraph makes the field grow.
    // A block that is not laid out yet reports no lines and is counted as one.
    const int lineHeight = fontMetrics().lineSpacing();
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += qMax(1, block.layout() ? block.layout()->lineCount() : 1);
    // Beyond four lines the height stays put and the editor scrolls. The 26 px on top leave room
    // for the stylesheet's 12 px of vertical padding and 2 px of border. With 20 px lines, three
    // lines give 86 px, and four or more give 106 px.
    lines = qBound(1, lines, 4);
    setFixedHeight(lines * lineHeight + 26);
}

// ---- send control ----

SendButton::SendButton(QWidget *parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("ai-send"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(44, 44);
    // A dynamic property repeats the glyph's name so that it can be read from outside through
    // property(). Painting does not use it and asks glyph() directly.
    setProperty("glyph", glyph());
}

QString SendButton::glyph() const
{
    return isEnabled() ? QStringLiteral("send") : QStringLiteral("hourglass_empty");
}

void SendButton::changeEvent(QEvent *event)
{
    // The base class goes first: it handles the change of state and asks for the repaint that
    // shows the other glyph. After that only the property has to catch up.
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        setProperty("glyph", glyph());
}

void SendButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (isEnabled())
        p.setBrush(QBrush(VelinorColors::brandGradient()));
    else
        p.setBrush(VelinorColors::surfaceLight());
    // The circle is drawn 1 px inside the widget so that its smoothed edge is not cut off. The 20
    // px glyph below starts at 12 because (44 - 20) / 2 = 12.
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    const QColor colour = isEnabled() ? QColor(Qt::white) : VelinorColors::textMuted();
    VelinorIcons::paint(p, QRectF(12, 12, 20, 20), glyph(), colour);
}

// ---- typing dots ----

TypingIndicator::TypingIndicator(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ai-typing"));
    setFixedSize(sizeHint());
}

int TypingIndicator::runningDots() const
{
    // Gives 0 before the widget is first shown, then goes up to 3 as the staggered delays run out.
    int running = 0;
    for (const QVariantAnimation *controller : _controllers)
        running += controller->state() == QAbstractAnimation::Running;
    return running;
}

void TypingIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The animations are made on the first show only. Without this check each further show would
    // add three more.
    if (!_controllers.isEmpty())
        return;
    QPointer<TypingIndicator> self(this);
    for (int i = 0; i < 3; ++i) {
        // 600 ms up, 600 ms down, without end.
        auto *controller = new QVariantAnimation(this);
        // Each loop starts and ends at 0.0 with the peak halfway, so the endless repeat has no
        // visible jump.
        controller->setStartValue(0.0);
        controller->setKeyValueAt(0.5, 1.0);
        controller->setEndValue(0.0);
        controller->setDuration(int(Clock::scaled(1200ms).count()));
        controller->setLoopCount(-1);
        connect(controller, &QVariantAnimation::valueChanged, this, [this] { update(); });
        // The position in this list is the dot's number in paintEvent(), so the order of adding
        // matters.
        _controllers << controller;
        // The three dots get delays of 0, 150 and 300 ms, which makes the wave run from left to
        // right. Timer and animation are children of the indicator and are destroyed with it.
        auto *delay = new QTimer(this);
        delay->setSingleShot(true);
        connect(delay, &QTimer::timeout, this, [self, controller] {
            if (self && self->isVisible())
                controller->start();
        });
        Clock::start(*delay, std::chrono::milliseconds(150 * i));
    }
}

void TypingIndicator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        // A dot without an animation yet is painted at rest, with v = 0.
        const qreal v = i < _controllers.size() ? _controllers.at(i)->currentValue().toReal() : 0.0;
        QColor colour = userColour();
        // v drives both brightness and height. At v = 0 a dot has 40% opacity and its centre at y
        // = 14; at v = 1 it is opaque and at y = 9. With a radius of 4 the dots cover x from 5 to
        // 41 and y from 5 to 18, which fits the 46 by 22 size hint.
        colour.setAlphaF(0.4 + 0.6 * v);
        p.setBrush(colour);
        p.drawEllipse(QPointF(9 + i * 14, 14 - 5 * v), 4, 4);
    }
}

// ---- bubbles ----

namespace {

// A picture fitted into `width` with its proportions kept; nothing when the
// bytes are not a picture.
QLabel *pictureLabel(const QByteArray &bytes, int width, QWidget *parent)
{
    QImage image;
    // The decoding comes before the label is made, so a failure leaves no stray child in the
    // parent.
    if (!image.loadFromData(bytes) || image.isNull())
        return nullptr;
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("ai-picture"));
    // Pictures are only ever scaled down. With a width of 300, a 1000 by 500 picture becomes 300
    // by 150, while one 200 px wide keeps its size.
    const QImage fitted = image.width() > width ? image.scaledToWidth(width, Qt::SmoothTransformation) : image;
    label->setPixmap(QPixmap::fromImage(fitted));
    label->setStyleSheet(QStringLiteral("background: transparent;"));
    return label;
}

QWidget *brokenPicture(QWidget *parent)
{
    // Stands in for an entry of a message's image list that pictureLabel() could not decode, so
    // the reader sees that something was there.
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("ai-broken-picture"));
    label->setPixmap(VelinorIcons::pixmap(QStringLiteral("broken_image"), 40, VelinorColors::textMuted()));
    label->setFixedSize(80, 64);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;").arg(css(VelinorColors::surfaceLight())));
    return label;
}

class BubbleFrame : public QWidget {
public:
    BubbleFrame(bool isUser, QWidget *parent) : QWidget(parent), _isUser(isUser) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Only the assistant's bubble has an outline. The half-pixel inset below puts the 1 px pen
        // on whole pixels and keeps it inside the widget.
        p.setPen(_isUser ? Qt::NoPen : QPen(VelinorColors::border(), 1));
        p.setBrush(_isUser ? userColour() : VelinorColors::surface());
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }

private:
    bool _isUser;
};

} // namespace

QWidget *messageBubble(const ChatMessage &message, bool isStreaming, int maxWidth, QWidget *parent)
{
    // Every role other than "user" gets the assistant's look. The row is a snapshot that keeps no
    // reference to the message. It belongs to `parent`, and everything made below belongs to the
    // row.
    const bool isUser = message.role == QLatin1String("user");
    auto *row = new QWidget(parent);
    row->setObjectName(isUser ? QStringLiteral("ai-bubble-user") : QStringLiteral("ai-bubble-assistant"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);

    auto *frame = new BubbleFrame(isUser, row);
    frame->setObjectName(QStringLiteral("ai-bubble"));
    frame->setMaximumWidth(maxWidth);
    auto *content = new QVBoxLayout(frame);
    content->setContentsMargins(14, 10, 14, 10);
    content->setSpacing(8);
    // The space between the 14 px side margins: a bubble of 400 px leaves 372 px. The floor of 60
    // applies once maxWidth falls below 88, so that pictures and text never get a zero or negative
    // width.
    const int inner = qMax(60, maxWidth - 28);

    // The dots stand for an answer of which nothing has come yet. The first text or image takes
    // the other branch.
    if (message.text.isEmpty() && message.images.isEmpty() && isStreaming) {
        content->addWidget(new TypingIndicator(frame));
    } else {
        // An attached picture that cannot be decoded is left out without a trace, whereas the
        // image list below shows a placeholder for each such entry.
        if (message.attachedImage) {
            if (QLabel *picture = pictureLabel(QByteArray::fromBase64(message.attachedImage->toLatin1()), inner, frame))
                content->addWidget(picture);
        }
        for (const ChatImageData &image : message.images) {
            QLabel *picture = pictureLabel(QByteArray::fromBase64(image.data.toLatin1()), inner, frame);
            content->addWidget(picture ? static_cast<QWidget *>(picture) : brokenPicture(frame));
        }
        if (!message.text.isEmpty()) {
            auto *text = label(message.text, 15, 400, isUser ? QColor(Qt::white) : textPrimary(), frame,
                               QStringLiteral("ai-message-text"));
            text->setWordWrap(true);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            text->setMaximumWidth(inner);
            // Word wrap alone would make the label as narrow as it can be.
            int longest = 0;
            // Each typed line is measured unwrapped, and the longest decides the width. With 372
            // px available, a longest line of 120 px gives a minimum of 122, so a short message
            // keeps a narrow bubble. One of 900 px gives 372, equal to the maximum, and the text
            // wraps there. The 2 px are slack.
            for (const QString &line : message.text.split(QLatin1Char('\n')))
                longest = qMax(longest, text->fontMetrics().horizontalAdvance(line));
            text->setMinimumWidth(qMin(inner, longest + 2));
            content->addWidget(text);
        }
    }

    if (isUser) {
        // The stretch takes the spare width, so its place decides the side: before the frame it
        // pushes the bubble right, after the frame it keeps avatar and bubble left. The top
        // alignment keeps the avatar beside the first line of a tall bubble.
        line->addStretch(1);
        line->addWidget(frame, 0, Qt::AlignTop);
    } else {
        auto *avatar = new SparkleBadge(30, 9, row);
        line->addWidget(avatar, 0, Qt::AlignTop);
        line->addWidget(frame, 0, Qt::AlignTop);
        line->addStretch(1);
    }
    return row;
}

// ---- side panel ----

namespace {

// One session: tapped to open, swiped towards the start to delete; a red
// strip with a bin shows behind it while swiped.
class SessionEntry : public QWidget {
public:
    // The entry stays in its place in the list while the card, a child that covers it, slides over
    // it. The session is read only here: the title is copied and the message count becomes fixed
    // text.
    SessionEntry(const ChatSession &session, bool isCurrent, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("ai-session-") + session.id);
        setFixedHeight(62);
        setCursor(Qt::PointingHandCursor);
        _card = new QFrame(this);
        _card->setObjectName(QStringLiteral("ai-session-card"));
        // Mouse events pass through the card and its labels to the entry, which tells taps from
        // swipes. Without this the labels could get in the way of the drag.
        _card->setAttribute(Qt::WA_TransparentForMouseEvents);
        const QColor accent = primaryColor();
        // The card that is not current has a transparent border of the same 1 px, so both kinds
        // place their contents alike.
        _card->setStyleSheet(
            isCurrent ? QStringLiteral("QFrame#ai-session-card { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(css(withAlpha(accent, 0.18)), css(accent))
                      : QStringLiteral("QFrame#ai-session-card { background: %1; border: 1px solid transparent;"
                                       " border-radius: 12px; }")
                            .arg(css(VelinorColors::surface())));
        auto *row = new QHBoxLayout(_card);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(10);
        auto *glyph = new QLabel(_card);
        glyph->setPixmap(VelinorIcons::pixmap(QStringLiteral("chat_bubble_outline"), 20,
                                              isCurrent ? accent : VelinorColors::textMuted()));
        glyph->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        row->addWidget(glyph);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        _title = label(session.title, 14, 600, textPrimary(), _card, QStringLiteral("ai-session-title"));
        _title->setStyleSheet(_title->styleSheet() + QStringLiteral(" border: none;"));
        // The full title is kept because the label holds a shortened one. Shortening that again
        // after the entry grew wider could not bring the lost letters back.
        _fullTitle = session.title;
        auto *count = label(QString::number(session.messages.size()) + QStringLiteral(" сообщ."), 12, 400,
                            VelinorColors::textMuted(), _card, QStringLiteral("ai-session-count"));
        count->setStyleSheet(count->styleSheet() + QStringLiteral(" border: none;"));
        texts->addWidget(_title);
        texts->addWidget(count);
        row->addLayout(texts, 1);
    }

    std::function<void()> onTap;
    std::function<void()> onSwipe;

    // Moves the entry as a swipe of `dx` pixels would (tests drive it).
    void swipeBy(int dx)
    {
        // Movement to the right is held at 0: dx = 40 leaves the card in place, dx = -50 moves it
        // 50 px left.
        _offset = qMin(0, dx);
        placeCard();
        update();
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        placeCard();
        // The 80 px cover the margins, the icon and its gap (12 + 20 + 10 + 12 = 54), with some to
        // spare. An entry 288 px wide leaves 208 px for the title.
        _title->setText(elided(QFontMetricsF(_title->font()), _fullTitle, width() - 80));
    }

    void paintEvent(QPaintEvent *) override
    {
        // At rest the strip is not painted at all, as its red would show at the card's rounded
        // corners.
        if (_offset >= 0)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xe5, 0x39, 0x35));
        p.drawRoundedRect(QRectF(rect()), 12, 12);
        VelinorIcons::paint(p, QRectF(width() - 40, height() / 2.0 - 11, 22, 22), QStringLiteral("delete"), Qt::white);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        _pressX = event->position().x();
        _dragging = false;
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        // Positions are relative to the entry, which does not move during a swipe, so the distance
        // stays true while the card slides.
        const int dx = int(event->position().x() - _pressX);
        // Up to 6 px of movement still count as a tap. Once passed, the mark holds until the
        // release, so dragging back to the start does not turn the gesture into a tap.
        if (qAbs(dx) > 6)
            _dragging = true;
        if (_dragging)
            swipeBy(dx);
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The swipe is judged before swipeBy(0) clears the offset. It needs more than 35% of the
        // width: for 288 px that is 100.8, so 101 px are enough and 100 are not.
        const bool swiped = _dragging && -_offset > width() * 0.35;
        const bool tapped = !_dragging && rect().contains(event->position().toPoint());
        _dragging = false;
        // The card snaps back whatever the outcome. The callbacks run last, after the entry has
        // finished with its own state.
        swipeBy(0);
        if (swiped && onSwipe)
            onSwipe();
        else if (tapped && onTap)
            onTap();
    }

private:
    // The card keeps the entry's full width and only shifts, so its left part is cut off at the
    // entry's edge.
    void placeCard() { _card->setGeometry(_offset, 0, width(), height()); }

    QFrame *_card = nullptr;
    QLabel *_title = nullptr;
    QString _fullTitle;
    qreal _pressX = 0;
    bool _dragging = false;
    // Zero or negative: how far the card is shifted to the left.
    int _offset = 0;
};

} // namespace

// The drawer widget itself is the dark scrim, and the panel is a child at its left edge. It starts
// hidden and shows up only through open().
ChatDrawer::ChatDrawer(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ai-drawer-scrim"));
    hide();
    _panel = new QWidget(this);
    _panel->setObjectName(QStringLiteral("ai-drawer"));
    _panel->setAttribute(Qt::WA_StyledBackground);
    _panel->setStyleSheet(QStringLiteral("QWidget#ai-drawer { background: %1; border-right: 1px solid %2; }")
                              .arg(css(VelinorColors::background()), css(VelinorColors::border())));
    auto *column = new QVBoxLayout(_panel);
    column->setContentsMargins(16, 18, 16, 14);
    column->setSpacing(14);

    auto *heading = new QHBoxLayout;
    heading->setSpacing(10);
    heading->addWidget(new SparkleBadge(32, 9, _panel));
    heading->addWidget(label(QStringLiteral("Чаты"), 20, 800, textPrimary(), _panel, QStringLiteral("ai-drawer-title")));
    heading->addStretch(1);
    column->addLayout(heading);

    auto *newChat = new QPushButton(QStringLiteral("Новый чат"), _panel);
    newChat->setObjectName(QStringLiteral("ai-new-chat"));
    newChat->setCursor(Qt::PointingHandCursor);
    newChat->setFixedHeight(44);
    VelinorIcons::setButtonIcon(newChat, QStringLiteral("add"), 18, primaryColor());
    newChat->setStyleSheet(QStringLiteral("QPushButton#ai-new-chat { background: transparent; color: %1;"
                                          " border: 1px solid %1; border-radius: 12px; font-weight: 600; font-size: 14px; }"
                                          "QPushButton#ai-new-chat:hover { background: %2; }")
                               .arg(css(primaryColor()), css(withAlpha(primaryColor(), 0.12))));
    // The click is only passed on; it does not close the drawer.
    connect(newChat, &QPushButton::clicked, this, &ChatDrawer::newChatRequested);
    column->addWidget(newChat);

    auto *scroll = new QScrollArea(_panel);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    transparentViewport(scroll);
    // Made without a parent, as setWidget() below hands it over to the scroll area.
    _listHolder = new QWidget;
    _listHolder->setObjectName(QStringLiteral("ai-drawer-list"));
    _listHolder->setStyleSheet(QStringLiteral("QWidget#ai-drawer-list { background: %1; }").arg(css(VelinorColors::background())));
    _list = new QVBoxLayout(_listHolder);
    _list->setContentsMargins(0, 0, 0, 0);
    _list->setSpacing(8);
    scroll->setWidget(_listHolder);
    column->addWidget(scroll, 1);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(8);
    auto *lock = new QLabel(_panel);
    lock->setPixmap(VelinorIcons::pixmap(QStringLiteral("lock"), 16, VelinorColors::textMuted()));
    lock->setStyleSheet(QStringLiteral("background: transparent;"));
    footer->addWidget(lock, 0, Qt::AlignTop);
    auto *note = label(QStringLiteral("Все данные хранятся только на вашем устройстве"), 12, 400,
                       VelinorColors::textMuted(), _panel, QStringLiteral("ai-drawer-footer"));
    note->setWordWrap(true);
    footer->addWidget(note, 1);
    column->addLayout(footer);
    // Puts the "no chats" text in place from the start. The key in setSessions() is still empty
    // here and equals the stored one, so it is the check for an empty layout that lets this first
    // call through.
    setSessions({}, QString());
}

void ChatDrawer::setSessions(const QList<std::shared_ptr<ChatSession>> &sessions, const QString &currentId)
{
    // Joins everything the entries show into one key. Current id "a" and one session "a" titled
    // "Hi" with 2 messages give "a", a line break, then "a", "Hi" and "2" parted by tabs. If the
    // key is unchanged the list is left alone, so a repeated call does not replace an entry that
    // is being swiped. The session pointers are dereferenced without a check and must not be null.
    QString shown = currentId;
    for (const auto &session : sessions)
        shown += QLatin1Char('\n') + session->id + QLatin1Char('\t') + session->title + QLatin1Char('\t')
            + QString::number(session->messages.size());
    if (shown == _shown && _list->count() > 0)
        return;
    _shown = shown;
    emptyLayout(_list);
    if (sessions.isEmpty()) {
        auto *empty = label(QStringLiteral("Нет сохранённых чатов"), 14, 400, VelinorColors::textMuted(), _listHolder,
                            QStringLiteral("ai-drawer-empty"));
        empty->setAlignment(Qt::AlignCenter);
        // Equal stretches above and below centre the text vertically.
        _list->addStretch(1);
        _list->addWidget(empty);
        _list->addStretch(1);
        return;
    }
    for (const auto &session : sessions) {
        auto *entry = new SessionEntry(*session, session->id == currentId, _listHolder);
        // The callbacks hold their own copy of the id and a guarded pointer to the drawer, not the
        // session, so they do not depend on how long the session lives.
        const QString id = session->id;
        QPointer<ChatDrawer> self(this);
        entry->onTap = [self, id] {
            if (self)
                emit self->sessionTapped(id);
        };
        // The signal waits for the next turn of the event loop, so the entry's mouseReleaseEvent()
        // has returned before a receiver can react to it.
        entry->onSwipe = [self, id] {
            // The entry goes with the rebuild that the deletion starts.
            QTimer::singleShot(0, self, [self, id] {
                if (self)
                    emit self->sessionSwiped(id);
            });
        };
        _list->addWidget(entry);
    }
    // Takes the spare height, so that a few entries stay at the top.
    _list->addStretch(1);
}

void ChatDrawer::open()
{
    _open = true;
    show();
    raise();
    // The panel gets its width here, before the animation reads it for the start position just off
    // the left edge.
    place();
    auto *slide = new QPropertyAnimation(_panel, "pos", this);
    slide->setDuration(int(Clock::scaled(220ms).count()));
    slide->setStartValue(QPoint(-_panel->width(), 0));
    slide->setEndValue(QPoint(0, 0));
    slide->setEasingCurve(QEasingCurve::OutCubic);
    // The animation deletes itself at its end, so each opening makes a new one.
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void ChatDrawer::close()
{
    // Closing is immediate: there is no slide back.
    _open = false;
    hide();
}

void ChatDrawer::place()
{
    // The panel takes 85% of the width but at most 320 px: 306 px for a width of 360, and 320 px
    // from a width of 377 on.
    const int panelWidth = qMin(320, int(width() * 0.85));
    _panel->setGeometry(0, 0, panelWidth, height());
}

void ChatDrawer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void ChatDrawer::mousePressEvent(QMouseEvent *event)
{
    // A press on an empty part of the panel also arrives here, because a plain child widget passes
    // it up. Hence the check: only a press on the scrim closes.
    if (!_panel->geometry().contains(event->position().toPoint()))
        close();
}

void ChatDrawer::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 130));
}

// ---- drag overlay ----

DragOverlay::DragOverlay(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ai-drag-overlay"));
    // The overlay only paints and takes no mouse input. It also sets no geometry, so its owner has
    // to size, raise and show it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void DragOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), withAlpha(primaryColor(), 0.16));
    // A card of 300 by 180 in the middle: in an 800 by 600 area it starts at (250, 210). The
    // offsets below count from its top: the icon takes 26 to 74, the heading 88 to 116 and the
    // note 118 to 142.
    const QRectF card(width() / 2.0 - 150, height() / 2.0 - 90, 300, 180);
    p.setPen(QPen(primaryColor(), 2, Qt::DashLine));
    p.setBrush(VelinorColors::surface());
    p.drawRoundedRect(card, 20, 20);
    VelinorIcons::paint(p, QRectF(card.center().x() - 24, card.top() + 26, 48, 48), QStringLiteral("download"),
                        primaryColor());
    p.setPen(textPrimary());
    p.setFont(makeFont(17, 700));
    p.drawText(QRectF(card.left(), card.top() + 88, card.width(), 28), Qt::AlignCenter,
               QStringLiteral("Перетащите файл сюда"));
    p.setPen(VelinorColors::textMuted());
    p.setFont(makeFont(13));
    p.drawText(QRectF(card.left(), card.top() + 118, card.width(), 24), Qt::AlignCenter,
               QStringLiteral("Картинки или текстовые файлы"));
}

} // namespace ai_chat_ui
