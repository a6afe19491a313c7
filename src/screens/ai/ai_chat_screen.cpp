/*
 * Runs a chat whose answers arrive as a stream. Sending appends the user's message and an empty
 * answer to the open session, and updates from the stream then replace that answer until the reply
 * ends and the session is saved. Handlers change the fields first and call refresh(), which brings
 * the widgets in line with them. Sessions are held by shared pointers, so a running reply keeps
 * writing to its own conversation after the user opens or deletes another. _isLoading admits one
 * reply at a time, and the coroutines test a QPointer before they touch the screen again after a
 * wait.
 */
#include "screens/ai/ai_chat_screen.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/format_error.h"
#include "core/text_cut.h"
#include "core/theme.h"
#include "core/utf8_decoder.h"
#include "screens/ai/ai_chat_widgets.h"
#include "services/api_service.h"
#include "services/chat_storage_service.h"
#include "services/chat_stream_reader.h"
#include "widgets/bottom_sheet.h"
#include "widgets/busy_indicator.h"
#include "widgets/routing_paint.h"
#include "widgets/screen_kit.h"
#include "widgets/snack_bar.h"
#include "widgets/velinor_icons.h"
#include "widgets/wrap_row.h"

#include <QBuffer>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

using namespace screen_kit;
using namespace ai_chat_ui;
using namespace std::chrono_literals;

namespace {

constexpr auto kAiSnackDuration = 4s;

// Takes the answer's place when the stream ends without an error but has brought neither text nor
// pictures.
const QString kThinking = QStringLiteral("🤔 Не удалось получить ответ. Попробуйте ещё раз.");
const QString kConnectionFailure = QStringLiteral("❌ Ошибка подключения: ");

// The label is shown on the chip and the text is what gets sent. Both are UTF-8 literals and are
// decoded with fromUtf8() where they are used.
struct QuickPrompt {
    const char *label;
    const char *text;
};
const QuickPrompt kQuickPrompts[] = {
    {"💡 Идеи для проекта", "Подкинь интересные идеи для проекта"},
    {"🎨 Нарисуй картинку", "Нарисуй красивый закат над городом"},
    {"🧠 Объясни просто", "Объясни просто как работает нейросеть"},
    {"🎮 Что поиграть?", "Посоветуй интересную игру"},
};

// With an empty text this is the placeholder that waits for the stream. The last field, the user's
// picture, stays unset for answers.
ChatMessage answerMessage(const QString &text, const QList<ChatImageData> &images = {})
{
    return ChatMessage{QStringLiteral("assistant"), text, images, std::nullopt};
}

// The radius of 20 is half the fixed size of 40, so the hover background is a circle.
QToolButton *glyphButton(const QString &glyph, const QString &objectName, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setToolTip(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(VelinorIcons::icon(glyph, 22, textPrimary()));
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(40, 40);
    button->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 20px; }"
                                         "QToolButton:hover { background: %1; }")
                              .arg(css(VelinorColors::surfaceLight())));
    return button;
}

// A model sheet tile, tinted and outlined while chosen.
class ModelTile : public QFrame {
public:
    // The chosen look is settled here and does not change later. The picker builds new tiles each
    // time it opens, so they follow the current selection.
    ModelTile(const AiModel &model, bool chosen, QWidget *parent) : QFrame(parent)
    {
        setObjectName(QStringLiteral("ai-model-") + model.id);
        setCursor(Qt::PointingHandCursor);
        const QColor accent = primaryColor();
        setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 14px; }")
                          .arg(objectName(), css(chosen ? withAlpha(accent, 0.14) : VelinorColors::surface()),
                               css(chosen ? accent : VelinorColors::border())));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        QWidget *glyph = nullptr;
        if (chosen) {
            glyph = new SparkleBadge(36, 10, this);
        } else {
            auto *plain = new QLabel(this);
            plain->setFixedSize(36, 36);
            plain->setAlignment(Qt::AlignCenter);
            plain->setPixmap(VelinorIcons::pixmap(QStringLiteral("auto_awesome"), 20, VelinorColors::textMuted()));
            plain->setStyleSheet(QStringLiteral("background: %1; border: none; border-radius: 10px;")
                                     .arg(css(VelinorColors::surfaceLight())));
            glyph = plain;
        }
        row->addWidget(glyph);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *name = label(model.name, 15, 700, chosen ? accent : QColor(Qt::white), this, QStringLiteral("ai-model-name"));
        name->setStyleSheet(name->styleSheet() + QStringLiteral(" border: none;"));
        auto *description = label(model.description, 12, 400, VelinorColors::textMuted(), this,
                                  QStringLiteral("ai-model-description"));
        description->setStyleSheet(description->styleSheet() + QStringLiteral(" border: none;"));
        description->setWordWrap(true);
        texts->addWidget(name);
        texts->addWidget(description);
        row->addLayout(texts, 1);
        if (model.isPro())
            row->addWidget(proChip(QStringLiteral("PRO"), this), 0, Qt::AlignVCenter);
        if (chosen) {
            auto *check = new QLabel(this);
            check->setObjectName(QStringLiteral("ai-model-chosen"));
            check->setPixmap(VelinorIcons::pixmap(QStringLiteral("check_circle"), 22, accent));
            check->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
            row->addWidget(check);
        }
    }

    // Static because the heading of the paid group uses the same chip without a tile. The object
    // name has to match the selector in the sheet below.
    static QLabel *proChip(const QString &text, QWidget *parent)
    {
        auto *chip = label(text, 11, 800, Qt::white, parent, QStringLiteral("ai-pro-chip"));
        chip->setFixedHeight(20);
        chip->setStyleSheet(QStringLiteral("QLabel#ai-pro-chip { background: qlineargradient(x1:0, y1:0, x2:1, y2:1,"
                                           " stop:0 #F5A623, stop:1 #E8590C); color: white; border: none;"
                                           " border-radius: 8px; padding: 2px 8px; }"));
        return chip;
    }

    // Set after construction; a tile without it ignores taps.
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A release outside the tile does not count, so a press can be cancelled by moving the
        // pointer away first.
        if (rect().contains(event->position().toPoint()) && onTap)
            onTap();
    }
};

} // namespace

// Lower case and without the dot, the form in which _handleFileDrop() looks an extension up.
const QStringList &AiChatScreen::imageExtensions()
{
    static const QStringList extensions = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
    return extensions;
}

// Same form as the picture list. An extension found in neither list is refused with a message.
const QStringList &AiChatScreen::textExtensions()
{
    static const QStringList extensions = {"txt", "md",   "json", "csv", "xml", "html", "css", "js",  "ts",  "php",
                                           "py",  "java", "kt",   "swift", "c", "cpp",  "h",   "rs",  "go",  "rb",
                                           "yaml", "yml", "toml", "ini", "cfg", "log",  "sql", "sh",  "bat", "ps1"};
    return extensions;
}

// The failure text is limited to 80 so that a long error does not fill the conversation; the
// prefix comes on top of that limit.
QString AiChatScreen::failureText(const QString &failure)
{
    return kConnectionFailure + leftWhole(failure, 80);
}

// Builds the parts from top to bottom. The drawer and the drag overlay come last and stay outside
// the layout: they cover the whole screen, and their geometry is set by hand in resizeEvent().
AiChatScreen::AiChatScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aiChatScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#aiChatScreen { background: %1; }").arg(css(VelinorColors::background())));
    setAcceptDrops(true);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildHeader(column);

    _messageScroll = pageScrollArea(QStringLiteral("ai-messages"), this);
    _messageContent = pageContent(QStringLiteral("ai-messages-content"));
    _messageColumn = new QVBoxLayout(_messageContent);
    _messageColumn->setContentsMargins(16, 16, 16, 16);
    _messageColumn->setSpacing(12);
    _messageScroll->setWidget(_messageContent);
    column->addWidget(_messageScroll, 1);

    _attachmentPreview = new QWidget(this);
    _attachmentPreview->setObjectName(QStringLiteral("ai-attachment"));
    _attachmentPreview->setAttribute(Qt::WA_StyledBackground);
    _attachmentPreview->setStyleSheet(QStringLiteral("QWidget#ai-attachment { background: %1; border-top: 1px solid %2; }")
                                          .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *previewRow = new QHBoxLayout(_attachmentPreview);
    previewRow->setContentsMargins(16, 8, 16, 8);
    previewRow->setSpacing(12);
    _attachmentThumb = new QLabel(_attachmentPreview);
    _attachmentThumb->setObjectName(QStringLiteral("ai-attachment-thumb"));
    _attachmentThumb->setFixedSize(60, 60);
    previewRow->addWidget(_attachmentThumb);
    previewRow->addWidget(label(QStringLiteral("Картинка прикреплена"), 13, 500, VelinorColors::textMuted(),
                                _attachmentPreview, QStringLiteral("ai-attachment-text")));
    previewRow->addStretch(1);
    auto *remove = glyphButton(QStringLiteral("close"), QStringLiteral("ai-attachment-remove"), QString(), _attachmentPreview);
    connect(remove, &QToolButton::clicked, this, &AiChatScreen::_removeAttachment);
    previewRow->addWidget(remove);
    column->addWidget(_attachmentPreview);

    buildInput(column);

    _drawer = new ChatDrawer(this);
    connect(_drawer, &ChatDrawer::newChatRequested, this, &AiChatScreen::_createNewChat);
    // The drawer reports only an id, which is resolved here to the shared session object. An id
    // that is no longer in the list does nothing.
    connect(_drawer, &ChatDrawer::sessionTapped, this, [this](const QString &id) {
        for (const SessionPtr &session : _sessions)
            if (session->id == id) {
                _switchToSession(session);
                return;
            }
    });
    connect(_drawer, &ChatDrawer::sessionSwiped, this, &AiChatScreen::_deleteSessionById);
    _overlay = new DragOverlay(this);
    // Must stay last, since refresh() uses the widgets created above without null checks.
    refresh();
}

AiChatScreen::~AiChatScreen()
{
    // Closing keeps the open conversation as it stands.
    _saveCurrentSession();
}

void AiChatScreen::buildHeader(QVBoxLayout *column)
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("ai-header"));
    header->setAttribute(Qt::WA_StyledBackground);
    header->setStyleSheet(QStringLiteral("QWidget#ai-header { background: %1; border-bottom: 1px solid %2; }")
                              .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    header->setFixedHeight(60);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(8, 0, 12, 0);
    row->setSpacing(10);
    auto *menu = glyphButton(QStringLiteral("menu"), QStringLiteral("ai-sessions"), QStringLiteral("Чаты"), header);
    connect(menu, &QToolButton::clicked, this, &AiChatScreen::_openDrawer);
    row->addWidget(menu);
    row->addWidget(new SparkleBadge(32, 9, header));
    _title = new routing_paint::ElidedLabel(QString(), makeFont(17, 700), textPrimary(), header);
    _title->setObjectName(QStringLiteral("ai-title"));
    // The title takes the spare width and is shortened when it does not fit, so a long one does
    // not push out the spinner, the badge or the clear button.
    row->addWidget(_title, 1);
    _headerBusy = new BusyIndicator(18, primaryColor(), header);
    _headerBusy->setObjectName(QStringLiteral("ai-header-busy"));
    row->addWidget(_headerBusy);
    _imageBadge = label(QString(), 13, 700, Qt::white, header, QStringLiteral("ai-image-badge"));
    _imageBadge->setFixedHeight(24);
    row->addWidget(_imageBadge, 0, Qt::AlignVCenter);
    _clearButton = glyphButton(QStringLiteral("delete"), QStringLiteral("ai-clear"), QStringLiteral("Очистить чат"), header);
    connect(_clearButton, &QToolButton::clicked, this, &AiChatScreen::_clearChat);
    row->addWidget(_clearButton);
    column->addWidget(header);
}

void AiChatScreen::buildInput(QVBoxLayout *column)
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("ai-input-bar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("QWidget#ai-input-bar { background: %1; border-top: 1px solid %2; }")
                           .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *rows = new QVBoxLayout(bar);
    rows->setContentsMargins(12, 10, 12, 12);
    rows->setSpacing(8);

    auto *first = new QHBoxLayout;
    first->setSpacing(8);
    _modelChip = new QPushButton(bar);
    _modelChip->setObjectName(QStringLiteral("ai-model-chip"));
    _modelChip->setCursor(Qt::PointingHandCursor);
    _modelChip->setFixedHeight(28);
    VelinorIcons::setButtonIcon(_modelChip, QStringLiteral("auto_awesome"), 14, primaryColor(), 6);
    _modelChip->setStyleSheet(QStringLiteral("QPushButton#ai-model-chip { background: %1; color: %2; border: 1px solid %3;"
                                             " border-radius: 13px; padding: 4px 12px; font-size: 13px; font-weight: 600; }")
                                  .arg(css(VelinorColors::surfaceLight()), css(textPrimary()), css(VelinorColors::border())));
    connect(_modelChip, &QPushButton::clicked, this, &AiChatScreen::_showModelPicker);
    first->addWidget(_modelChip);
    _inputBusy = new BusyIndicator(12, VelinorColors::textMuted(), bar);
    first->addWidget(_inputBusy);
    _typingLabel = label(QStringLiteral("Печатает..."), 12, 500, VelinorColors::textMuted(), bar,
                         QStringLiteral("ai-typing-label"));
    first->addWidget(_typingLabel);
    first->addStretch(1);
    rows->addLayout(first);

    auto *second = new QHBoxLayout;
    second->setSpacing(8);
    auto *attach = glyphButton(QStringLiteral("attach_file"), QStringLiteral("ai-attach"), QString(), bar);
    connect(attach, &QToolButton::clicked, this, &AiChatScreen::_pickImage);
    // Bottom alignment keeps the buttons on the lower edge when the input is taller than they are.
    second->addWidget(attach, 0, Qt::AlignBottom);
    _input = new ChatInput(bar);
    // Submitting from the field and clicking the send button start the same coroutine. It decides
    // itself whether there is anything to send, so neither caller checks.
    connect(_input, &ChatInput::submitted, this, [this] { detachLogged(_sendMessage(), "ai.send"); });
    second->addWidget(_input, 1);
    _sendButton = new SendButton(bar);
    connect(_sendButton, &SendButton::clicked, this, [this] { detachLogged(_sendMessage(), "ai.send"); });
    second->addWidget(_sendButton, 0, Qt::AlignBottom);
    rows->addLayout(second);
    column->addWidget(bar);
}

// ---- opening and loading ----

void AiChatScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_started)
        return;
    _started = true;
    // The two loads are independent and may finish in either order; each one updates the widgets
    // by itself.
    detachLogged(_loadModels(), "ai.models");
    detachLogged(_loadSessions(), "ai.sessions");
}

// An empty list changes nothing: the chip keeps its general name and the picker does not open.
QCoro::Task<> AiChatScreen::_loadModels()
{
    QPointer<AiChatScreen> self(this);
    const QList<AiModel> models = co_await ApiService::instance().getAiModels();
    if (!self || models.isEmpty())
        co_return;
    self->_models = models;
    // The first model marked as default wins. Without one, the id selected before stays.
    for (const AiModel &model : models)
        if (model.isDefault) {
            self->_selectedModelId = model.id;
            break;
        }
    self->refresh();
}

// One QPointer test after both waits is enough, because the second request is a static call that
// does not use the screen.
QCoro::Task<> AiChatScreen::_loadSessions()
{
    QPointer<AiChatScreen> self(this);
    const QList<ChatSession> loaded = co_await ChatStorageService::loadSessions();
    const std::optional<QString> activeId = co_await ChatStorageService::getActiveSessionId();
    if (!self)
        co_return;
    self->_sessions.clear();
    for (const ChatSession &session : loaded)
        self->_sessions << std::make_shared<ChatSession>(session);
    if (!self->_sessions.isEmpty()) {
        // The first session is the fallback. With sessions A, B and C and a stored id of B, B
        // opens; an id that matches none of them leaves A open. With no sessions at all, the first
        // message creates one.
        self->_currentSession = self->_sessions.first();
        for (const SessionPtr &session : self->_sessions)
            if (activeId && session->id == *activeId) {
                self->_currentSession = session;
                break;
            }
    }
    self->refresh();
}

// ---- sending ----

void AiChatScreen::_sendQuick(const QString &text)
{
    // Goes through the input field so that a quick prompt passes the same checks as typed text and
    // takes an attached picture along. While a reply is running nothing is sent and the prompt
    // stays in the field.
    _input->setPlainText(text);
    detachLogged(_sendMessage(), "ai.send");
}

// Works in four steps: make sure a session exists, append the question and an empty answer, stream
// the reply into that answer, then settle the result and save. The part before the first wait runs
// on a live screen; after each wait that has to be tested anew.
QCoro::Task<> AiChatScreen::_sendMessage()
{
    QPointer<AiChatScreen> self(this);
    const QString text = _input->toPlainText().trimmed();
    // A picture alone is enough to send. When the call is refused, the field and the attachment
    // stay as they are.
    if ((text.isEmpty() && !_attachedImageBase64) || _isLoading)
        co_return;

    if (!_currentSession) {
        auto created = std::make_shared<ChatSession>(ChatStorageService::createNew());
        _sessions.prepend(created);
        _currentSession = created;
        refresh();
        co_await ChatStorageService::setActiveSessionId(created->id);
        // _isLoading is set only further down, so a second send can start during this wait. It
        // finds the new session, does not wait and takes the turn; the first one then sees the
        // flag here and stops.
        if (!self || self->_isLoading)
            co_return;
    }

    // The plain pointer is used only up to the next wait, and the screen cannot go before that.
    AiChatScreen *screen = self.data();
    screen->_input->clear();
    const std::optional<QString> image = screen->_attachedImageBase64;
    // This copy of the pointer keeps the conversation alive for the whole reply, even if the user
    // deletes it from the list.
    const SessionPtr session = screen->_currentSession;
    session->messages.append(ChatMessage{QStringLiteral("user"), text, {}, image});
    // The empty answer gives the stream a fixed place to write to. A session with 4 messages gets
    // the question at index 4 and the answer at 5, so slot is 5.
    session->messages.append(answerMessage(QString()));
    const qsizetype slot = session->messages.size() - 1;
    screen->_isLoading = true;
    screen->_attachedImageBytes.reset();
    screen->_attachedImageBase64.reset();
    // Only a title that is still the default is replaced, so later questions do not rename the
    // chat. A picture without text leaves the default in place.
    if (session->title == QString::fromUtf8(ChatSession::kNewTitle) && !text.isEmpty())
        session->title = ChatStorageService::generateTitle(text);
    screen->refresh();
    screen->_scrollToBottom();

    // The whole conversation is sent each time. Skipping empty texts leaves out the answer
    // placeholder just added, and also earlier messages that were only a picture.
    Json messages = Json::array();
    for (const ChatMessage &message : session->messages)
        if (!message.text.isEmpty())
            messages.push_back(Json{{"role", json::toStd(message.role)}, {"text", json::toStd(message.text)}});
    Json body = Json::object();
    body["messages"] = std::move(messages);
    body["model"] = json::toStd(screen->_selectedModelId);
    // Only the picture of the current message is sent; those of earlier messages are not repeated.
    if (image)
        body["user_image"] = json::toStd(*image);

    // The reader lives as long as the reply; the screen may go first.
    auto reader = std::make_shared<ChatStreamReader>();
    // Shared because the callback is moved into the request, while the coroutine reads the stored
    // text after it.
    auto readFailure = std::make_shared<std::optional<QString>>();
    // Turns exceptions into a stored text and a false result instead of letting them out into the
    // network code. If the screen has gone, chunks are still parsed, but nothing is written to the
    // session.
    std::function<bool(const QByteArray &)> onChunk = [self, session, slot, reader, readFailure](const QByteArray &chunk) {
        try {
            const QList<ChatStreamUpdate> updates = reader->feed(chunk);
            if (self)
                self->applyStreamUpdates(session, slot, updates);
            return true;
        } catch (const FormatError &e) {
            *readFailure = e.message();
        } catch (const std::exception &e) {
            *readFailure = QString::fromUtf8(e.what());
        } catch (...) {
            *readFailure = QStringLiteral("unknown error");
        }
        return false;
    };

    std::optional<QString> failure;
    try {
        co_await ApiService::instance().postStream(std::move(body), std::move(onChunk));
        // Updates that come out only at the end are applied before the test for an empty answer,
        // so a reply completed by them is not taken for a missing one.
        const QList<ChatStreamUpdate> last = reader->finish();
        if (self) {
            self->applyStreamUpdates(session, slot, last);
            if (reader->answerText().isEmpty() && reader->images().isEmpty())
                self->replaceAnswer(session, slot, answerMessage(kThinking));
        }
    } catch (const FormatError &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (failure && *readFailure)
        failure = **readFailure; // the reader stopped the reply
    if (!self)
        co_return;
    // The error takes the place of the whole answer, including any part that has already been
    // streamed.
    if (failure)
        self->replaceAnswer(session, slot, answerMessage(failureText(*failure)));
    // Cleared before refresh(), which then enables the send button and redraws the last bubble in
    // its finished form.
    self->_isLoading = false;
    self->refresh();
    self->_scrollToBottom();
    // The answer's own session, also when another one is open now; one the
    // user deleted meanwhile stays deleted.
    if (self->_sessions.contains(session))
        detachLogged(ChatStorageService::saveSession(*session), "ai.save_session");
}

// Several updates can share one event number. Once an answer update has nowhere to go, the rest of
// its event is dropped too: if event 7 brings a text and then a picture count after the chat was
// cleared, both are ignored, while a count that comes first is still taken.
void AiChatScreen::applyStreamUpdates(const SessionPtr &session, qsizetype slot, const QList<ChatStreamUpdate> &updates)
{
    std::optional<int> skippedEvent;
    bool changed = false;
    for (const ChatStreamUpdate &update : updates) {
        if (skippedEvent == update.event)
            continue;
        if (update.kind == ChatStreamUpdate::Kind::imageRemaining) {
            _imageRemaining = update.imageRemaining;
            changed = true;
            continue;
        }
        // Happens when the chat was cleared during the reply. No new message can be sent until the
        // reply ends, so the slot is either this very answer or past the end, never another
        // message.
        if (slot >= session->messages.size()) {
            skippedEvent = update.event;
            continue;
        }
        // Replaces the message instead of adding to it, so an update has to carry the complete
        // answer so far.
        session->messages[slot] = answerMessage(update.text, update.images);
        changed = true;
    }
    // One redraw for the whole batch, however many updates it held.
    if (changed) {
        refresh();
        _scrollToBottom();
    }
}

// Returns false and changes nothing when the answer's place has gone because the chat was cleared.
bool AiChatScreen::replaceAnswer(const SessionPtr &session, qsizetype slot, const ChatMessage &message)
{
    if (slot >= session->messages.size())
        return false;
    session->messages[slot] = message;
    refresh();
    return true;
}

void AiChatScreen::_saveCurrentSession()
{
    if (_currentSession)
        detachLogged(ChatStorageService::saveSession(*_currentSession), "ai.save_session");
}

void AiChatScreen::_scrollToBottom()
{
    QPointer<AiChatScreen> self(this);
    // The zero timer waits for the event loop. Bubbles just added have not been laid out yet, so
    // the bar's maximum would still be the old one.
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->_messageScroll->isVisible() || self->_emptyState)
            return;
        QScrollBar *bar = self->_messageScroll->verticalScrollBar();
        auto *move = new QPropertyAnimation(bar, "value", bar);
        move->setDuration(int(Clock::scaled(300ms).count()));
        move->setStartValue(bar->value());
        // The target is fixed when the animation starts. If the answer grows further, another call
        // is needed to reach the new end.
        move->setEndValue(bar->maximum());
        move->setEasingCurve(QEasingCurve::OutCubic);
        move->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

// ---- files ----

namespace {

// The start of a UTF-8 text file, at most `AiChatScreen::kMaxInsertedChars`
// UTF-16 units, followed by the cut mark when more of the file remains. Only
// the bytes those characters can take are read; a surrogate pair is never
// split. A failure leaves its text in `failure`.
QString readTextStart(const QString &path, QString &failure)
{
    constexpr qsizetype kLimit = AiChatScreen::kMaxInsertedChars;
    // One more character than kept, at three bytes each (a four-byte
    // character gives two units), tells whether anything is cut off.
    constexpr qint64 kBudget = 3 * (kLimit + 1);
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        failure = source.errorString();
        return QString();
    }
    const QByteArray bytes = source.read(kBudget);
    // read() also returns an empty array on an error, so only this test tells a failed read from
    // an empty file.
    if (source.error() != QFileDevice::NoError) {
        failure = source.errorString();
        return QString();
    }
    Utf8Decoder decoder;
    QString content = decoder.decode(bytes);
    // A file of exactly kLimit ASCII characters ends within the budget and is not marked as cut;
    // one more character makes the content longer than the limit.
    const bool more = content.size() > kLimit || !source.atEnd();
    // The byte budget may end in the middle of a character, which is normal while more of the file
    // follows. At the real end of the file, a half character means the text is broken.
    if (decoder.hasError() || (!more && decoder.insideCharacter())) {
        failure = QStringLiteral("текст не в кодировке UTF-8");
        return QString();
    }
    if (!more)
        return content;
    content.truncate(wholeCharactersLength(content, kLimit));
    return content + QStringLiteral("\n...(обрезано)");
}

} // namespace

// Takes the first path only and goes by its extension: a picture becomes the attachment, a text
// file is pasted into the input, and other types get a message.
void AiChatScreen::_handleFileDrop(const QStringList &paths)
{
    // Comes before the early returns, so the overlay disappears whatever was dropped.
    setDragging(false);
    if (paths.isEmpty())
        return;
    const QFileInfo file(paths.first());
    const QString name = file.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last part counts: "archive.tar.GZ" gives "gz". A name without a dot is taken whole,
    // so a file called "json" is read as text and "Makefile" is refused.
    const QString extension = (dot < 0 ? name : name.mid(dot + 1)).toLower();

    if (imageExtensions().contains(extension)) {
        if (file.isDir())
            return;
        // Rejects a large file before any of it is read into memory.
        if (file.size() > kMaxImageBytes) {
            showSnackBar(this, QStringLiteral("Файл слишком большой. Максимум 10 МБ."), kAiSnackDuration);
            return;
        }
        QFile source(file.filePath());
        if (!source.open(QIODevice::ReadOnly))
            return; // an unreadable picture leaves the attachment as it was
        // Reads one byte past the limit, so a file that has grown since the size was taken, or did
        // not report its true size, is still noticed.
        const QByteArray bytes = source.read(kMaxImageBytes + 1);
        if (source.error() != QFileDevice::NoError)
            return;
        if (bytes.size() > kMaxImageBytes) {
            showSnackBar(this, QStringLiteral("Файл слишком большой. Максимум 10 МБ."), kAiSnackDuration);
            return;
        }
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader decoder(&buffer);
        // Decodes the complete picture from the bytes already read. The extension alone proves
        // nothing, and what is tested here is exactly what will be attached.
        if (decoder.read().isNull()) {
            showSnackBar(this, QStringLiteral("Не удалось прочитать файл: это не картинка"), kAiSnackDuration);
            return;
        }
        // Both forms are set and cleared together: the preview draws from the bytes, while sending
        // looks only at the Base64 text.
        _attachedImageBytes = bytes;
        _attachedImageBase64 = QString::fromLatin1(bytes.toBase64());
        refresh();
        return;
    }

    if (textExtensions().contains(extension)) {
        QString failure;
        QString content;
        if (file.isDir())
            failure = QStringLiteral("это папка");
        else
            content = readTextStart(file.filePath(), failure);
        // The failure text is the signal, not the content, since an empty file is valid and gives
        // an empty block.
        if (!failure.isEmpty()) {
            showSnackBar(this, QStringLiteral("Не удалось прочитать файл: ") + failure, kAiSnackDuration);
            return;
        }
        const QString block = QStringLiteral("📎 Файл: ") + name + QStringLiteral("\n```\n") + content
            + QStringLiteral("\n```\n\n");
        // The file goes ahead of what was already typed, so a question such as "Explain" ends up
        // after the block. The cursor then moves to the end for further typing.
        _input->setPlainText(block + _input->toPlainText());
        QTextCursor cursor = _input->textCursor();
        cursor.movePosition(QTextCursor::End);
        _input->setTextCursor(cursor);
        _input->setFocus();
        return;
    }

    showSnackBar(this,
                 QStringLiteral("Формат .") + extension
                     + QStringLiteral(" не поддерживается. Используйте картинки или текстовые файлы."),
                 kAiSnackDuration);
}

void AiChatScreen::_removeAttachment()
{
    _attachedImageBytes.reset();
    _attachedImageBase64.reset();
    refresh();
}

// Opens no file dialog; it only tells the user how to insert a picture.
void AiChatScreen::_pickImage()
{
    showSnackBar(this, QStringLiteral("На Windows используйте Ctrl+V для вставки картинки"), kAiSnackDuration);
}

// Refreshes only on a real change, since every refresh goes through all the views.
void AiChatScreen::setDragging(bool dragging)
{
    if (_isDragging == dragging)
        return;
    _isDragging = dragging;
    refresh();
}

void AiChatScreen::dragEnterEvent(QDragEnterEvent *event)
{
    // Accepts a drag whatever it carries; the contents are looked at only on the drop.
    event->acceptProposedAction();
    setDragging(true);
}

void AiChatScreen::dragMoveEvent(QDragMoveEvent *event) { event->acceptProposedAction(); }

void AiChatScreen::dragLeaveEvent(QDragLeaveEvent *event)
{
    QWidget::dragLeaveEvent(event);
    setDragging(false);
}

void AiChatScreen::dropEvent(QDropEvent *event)
{
    QStringList paths;
    if (event->mimeData())
        for (const QUrl &url : event->mimeData()->urls())
            if (url.isLocalFile())
                paths << url.toLocalFile();
    event->acceptProposedAction();
    _handleFileDrop(paths);
}

// ---- sessions ----

void AiChatScreen::_createNewChat()
{
    auto created = std::make_shared<ChatSession>(ChatStorageService::createNew());
    _sessions.prepend(created);
    _currentSession = created;
    // The attachment belongs to the message being written, not to a session, so it is dropped
    // here. Text already typed stays in the field.
    _attachedImageBytes.reset();
    _attachedImageBase64.reset();
    refresh();
    // Stored even though it is empty, so that the active id saved next has a session to match at
    // the next start.
    detachLogged(ChatStorageService::saveSession(*created), "ai.save_session");
    detachLogged(ChatStorageService::setActiveSessionId(created->id), "ai.active_session");
    _closeDrawer();
}

void AiChatScreen::_switchToSession(const SessionPtr &session)
{
    // Must run before the pointer changes, otherwise the session being opened would be saved and
    // the one being left would not.
    _saveCurrentSession();
    _currentSession = session;
    _attachedImageBytes.reset();
    _attachedImageBase64.reset();
    refresh();
    detachLogged(ChatStorageService::setActiveSessionId(session->id), "ai.active_session");
    _closeDrawer();
}

void AiChatScreen::_deleteSessionById(const QString &id)
{
    // A reply still running for this session holds its own pointer and may go on writing.
    // _sendMessage() then no longer finds the session in the list and does not save it back.
    _sessions.removeIf([&id](const SessionPtr &session) { return session->id == id; });
    // When the open session was the one removed, the first remaining one takes its place. With
    // none left the screen shows the empty state until a message creates a new one.
    if (_currentSession && _currentSession->id == id)
        _currentSession = _sessions.isEmpty() ? nullptr : _sessions.first();
    refresh();
    detachLogged(ChatStorageService::deleteSession(id), "ai.delete_session");
    if (_currentSession)
        detachLogged(ChatStorageService::setActiveSessionId(_currentSession->id), "ai.active_session");
}

void AiChatScreen::_clearChat()
{
    if (!_currentSession)
        return;
    // The session keeps its id and title. If a reply is running, its slot is now past the end, so
    // the answer updates that follow are dropped.
    _currentSession->messages.clear();
    refresh();
    _saveCurrentSession();
}

// ---- models ----

void AiChatScreen::_selectModel(const QString &id)
{
    // Read when a request is put together, so a reply already running keeps the model it started
    // with.
    _selectedModelId = id;
    refresh();
}

void AiChatScreen::_showModelPicker()
{
    // Without models there is nothing to choose from, and a second sheet must not open over the
    // first.
    if (_models.isEmpty() || _modelSheet)
        return;
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("ai-model-sheet-content"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 10, 20, 20);
    column->setSpacing(10);
    column->addWidget(label(QStringLiteral("Выберите модель"), 19, 800, textPrimary(), content,
                            QStringLiteral("ai-model-sheet-title")));

    QPointer<AiChatScreen> self(this);
    // Captures by reference, which is fine because it is called only within this function. The tap
    // handler runs after the function has returned, so it holds copies of the guard and the id.
    auto addTile = [&](const AiModel &model) {
        auto *tile = new ModelTile(model, model.id == _selectedModelId, content);
        const QString id = model.id;
        tile->onTap = [self, id] {
            if (!self)
                return;
            self->_selectModel(id);
            if (self->_modelSheet)
                self->_modelSheet->dismiss();
        };
        column->addWidget(tile);
    };
    column->addWidget(label(QStringLiteral("БЕСПЛАТНО"), 12, 800, VelinorColors::textMuted(), content,
                            QStringLiteral("ai-group-free")));
    bool anyPro = false;
    // The first pass adds the free models and notes whether there are paid ones; a second pass
    // adds those under their own heading. The order within each group stays that of the list.
    for (const AiModel &model : _models) {
        anyPro = anyPro || model.isPro();
        if (!model.isPro())
            addTile(model);
    }
    if (anyPro) {
        auto *proHeading = new QHBoxLayout;
        proHeading->setSpacing(8);
        proHeading->addWidget(label(QStringLiteral("AI ВЕЛИНОР ПРО"), 12, 800, primaryColor(), content,
                                    QStringLiteral("ai-group-pro")));
        proHeading->addWidget(ModelTile::proChip(QStringLiteral("⭐ PRO"), content));
        proHeading->addStretch(1);
        column->addSpacing(6);
        column->addLayout(proHeading);
        for (const AiModel &model : _models)
            if (model.isPro())
                addTile(model);
    }
    column->addStretch(1);

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("ai-model-sheet-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    transparentViewport(scroll);
    content->setAttribute(Qt::WA_StyledBackground);
    content->setStyleSheet(QStringLiteral("QWidget#ai-model-sheet-content { background: %1; }").arg(css(VelinorColors::surface())));
    scroll->setWidget(content);
    // A short list gets its natural height and a long one scrolls: a content height of 300 gives
    // 300, one of 900 gives 560.
    scroll->setMinimumHeight(qMin(content->sizeHint().height(), 560));
    BottomSheet::Options options;
    options.maxPanelWidth = 640;
    _modelSheet = BottomSheet::open(this, scroll, QStringLiteral("ai-model-sheet"), options);
}

// ---- side panel ----

bool AiChatScreen::isDrawerOpen() const { return _drawer->isOpen(); }

void AiChatScreen::_openDrawer()
{
    // The drawer is in no layout, so it is fitted to the screen before it slides in.
    _drawer->setGeometry(rect());
    _drawer->open();
}

void AiChatScreen::_closeDrawer() { _drawer->close(); }

void AiChatScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _drawer->setGeometry(rect());
    _overlay->setGeometry(rect());
    // The bubbles' maximum width comes from the viewport, so a new width means building them
    // again.
    refreshMessages();
}

// ---- views ----

void AiChatScreen::refresh()
{
    // Sets the widgets from the fields, so a handler needs no knowledge of which views depend on
    // what it changed. Frequent calls during a stream are acceptable because refreshMessages()
    // leaves unchanged bubbles alone.
    const SessionPtr &session = _currentSession;
    const QString title = session ? session->title : QStringLiteral("AI Ассистент");
    _title->setToolTip(title);
    _title->setFullText(title);
    _headerBusy->setVisible(_isLoading);
    _imageBadge->setVisible(_imageRemaining.has_value());
    if (_imageRemaining) {
        // The badge turns red once no pictures are left, that is at zero or below.
        const QColor tint = *_imageRemaining < 1 ? QColor(0xe5, 0x39, 0x35) : primaryColor();
        _imageBadge->setText(QStringLiteral("🎨 ") + QString::number(*_imageRemaining));
        _imageBadge->setStyleSheet(QStringLiteral("QLabel#ai-image-badge { background: %1; color: white;"
                                                  " border-radius: 12px; padding: 0px 10px; }")
                                       .arg(css(tint)));
    }
    _clearButton->setVisible(session && !session->messages.isEmpty());

    refreshMessages();
    refreshAttachmentPreview();

    // Shown while the models are not loaded or the selected id is not among them.
    QString chip = QStringLiteral("AI");
    for (const AiModel &model : _models)
        if (model.id == _selectedModelId) {
            chip = model.name;
            break;
        }
    _modelChip->setText(chip + QStringLiteral("  ▾"));
    _inputBusy->setVisible(_isLoading);
    _typingLabel->setVisible(_isLoading);
    _sendButton->setEnabled(!_isLoading);

    _drawer->setSessions(_sessions, session ? session->id : QString());
    _overlay->setVisible(_isDragging);
    // Raised because the drawer is a sibling that may also lie on top.
    if (_isDragging)
        _overlay->raise();
    emit stateChanged();
}

// Keeps _bubbles and _shownMessages in step with the session, index by index, and replaces only
// what differs. This lets a stream redraw its last bubble without touching the rest of the
// conversation.
void AiChatScreen::refreshMessages()
{
    const SessionPtr &session = _currentSession;
    const bool empty = !session || session->messages.isEmpty();
    // The floor of 320 keeps bubbles usable before the viewport has its real width; it gives a
    // bubble limit of 249.
    const int width = qMax(320, _messageScroll->viewport()->width());
    const int maxBubble = int(width * 0.78);
    // Deletion is deferred because a widget may be retired from within its own signal: clicking a
    // quick prompt leads here and removes the panel that holds the clicked chip. Clearing the name
    // keeps a lookup by name from finding the old widget.
    auto retire = [](QWidget *widget) {
        widget->setObjectName(QString());
        widget->hide();
        widget->deleteLater();
    };
    // Another session, another width or a move to or from the empty state makes the existing
    // bubbles useless; otherwise they are compared one by one.
    const bool rebuildAll = empty || _emptyState || session != _shownSession || width != _shownWidth;
    if (rebuildAll) {
        for (QWidget *bubble : std::exchange(_bubbles, {}))
            retire(bubble);
        _shownMessages.clear();
    }
    _shownSession = session;
    _shownWidth = width;
    if (empty) {
        // An empty state already on screen is kept, so its fade-in does not start again at each
        // refresh.
        if (!_emptyState) {
            while (QLayoutItem *item = _messageColumn->takeAt(0))
                delete item;
            _emptyState = buildEmptyState();
            _messageColumn->addWidget(_emptyState, 1);
        }
        return;
    }
    if (rebuildAll) {
        if (_emptyState)
            retire(std::exchange(_emptyState, nullptr));
        // Deleting a layout item does not delete its widget; the bubbles were retired above.
        while (QLayoutItem *item = _messageColumn->takeAt(0))
            delete item;
        // The stretch ahead of the bubbles pushes a short conversation down towards the input.
        _messageColumn->addStretch(1);
    }

    const QList<ChatMessage> &messages = session->messages;
    const bool streaming = _isLoading;
    // Bubbles past the messages go; changed ones are replaced in place.
    while (_bubbles.size() > messages.size()) {
        QWidget *gone = _bubbles.takeLast();
        _shownMessages.removeLast();
        _messageColumn->removeWidget(gone);
        retire(gone);
    }
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const bool isStreaming = i == messages.size() - 1 && messages.at(i).role != QLatin1String("user") && streaming;
        const bool isNew = i >= _bubbles.size();
        // Equal content is not enough for the last message. When a reply ends without a final
        // change its text is the same, but the bubble still has its streaming look and must be
        // replaced.
        if (!isNew && _shownMessages.at(i) == messages.at(i)
            && (i != messages.size() - 1 || _shownStreaming == isStreaming))
            continue;
        QWidget *bubble = messageBubble(messages.at(i), isStreaming, maxBubble, _messageContent);
        if (isNew) {
            _messageColumn->addWidget(bubble);
            _bubbles << bubble;
            _shownMessages << messages.at(i);
            // Only messages added to a conversation already on screen fade in; opening a session
            // shows its bubbles at once.
            if (!rebuildAll)
                fadeIn(bubble, 0ms, 250ms);
        } else {
            QWidget *old = _bubbles.at(i);
            delete _messageColumn->replaceWidget(old, bubble);  // the old item is ours
            retire(old);
            _bubbles[i] = bubble;
            _shownMessages[i] = messages.at(i);
        }
    }
    _shownStreaming = streaming;
}

QWidget *AiChatScreen::buildEmptyState()
{
    auto *holder = new QWidget(_messageContent);
    holder->setObjectName(QStringLiteral("ai-empty"));
    auto *column = new QVBoxLayout(holder);
    column->setContentsMargins(12, 24, 12, 24);
    column->setSpacing(14);
    // One part of the spare height goes above and two parts below, so the content sits above the
    // middle: 300 spare pixels split into 100 and 200.
    column->addStretch(1);
    auto *badge = new SparkleBadge(84, 26, holder);
    column->addWidget(badge, 0, Qt::AlignHCenter);
    auto *title = label(QStringLiteral("AI Ассистент"), 26, 800, textPrimary(), holder, QStringLiteral("ai-empty-title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto *line = label(QStringLiteral("Спросите что угодно  ·  Прикрепляйте картинки 📎"), 14, 400,
                       VelinorColors::textMuted(), holder, QStringLiteral("ai-empty-line"));
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    column->addWidget(line);
    auto *chips = new WrapRow(10, holder);
    chips->setRowsCentred(true);
    chips->setObjectName(QStringLiteral("ai-quick-prompts"));
    int n = 0;
    for (const QuickPrompt &prompt : kQuickPrompts) {
        auto *chip = new QPushButton(QString::fromUtf8(prompt.label));
        chip->setObjectName(QStringLiteral("ai-quick-%1").arg(n++));
        chip->setCursor(Qt::PointingHandCursor);
        chip->setFixedHeight(36);
        chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                           " border-radius: 17px; padding: 0px 16px; font-size: 14px; }"
                                           "QPushButton:hover { border-color: %4; }")
                                .arg(css(VelinorColors::surface()), css(textPrimary()), css(VelinorColors::border()),
                                     css(primaryColor())));
        const QString text = QString::fromUtf8(prompt.text);
        connect(chip, &QPushButton::clicked, this, [this, text] { _sendQuick(text); });
        chips->add(chip);
    }
    column->addSpacing(6);
    column->addWidget(chips);
    column->addStretch(2);
    // The parts follow each other at 150 ms intervals, and the last one is complete after 800 ms.
    fadeIn(badge, 0ms, 350ms);
    fadeIn(title, 150ms, 350ms);
    fadeIn(line, 300ms, 350ms);
    fadeIn(chips, 450ms, 350ms);
    return holder;
}

void AiChatScreen::refreshAttachmentPreview()
{
    _attachmentPreview->setVisible(_attachedImageBytes.has_value());
    if (!_attachedImageBytes)
        return;
    QImage image;
    image.loadFromData(*_attachedImageBytes);
    QPixmap thumb(60, 60);
    // A new pixmap has undefined contents. Filling it keeps the corners outside the rounded clip
    // transparent, and leaves a clear square if the picture cannot be loaded.
    thumb.fill(Qt::transparent);
    if (!image.isNull()) {
        // Scales until the shorter side is 60 and centres the rest. A 200 by 100 picture becomes
        // 120 by 60 and is drawn at x = -30, losing 30 pixels on each side.
        const QImage filled = image.scaled(60, 60, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        QPainter p(&thumb);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, 60, 60), 10, 10);
        p.setClipPath(clip);
        p.drawImage(QPoint((60 - filled.width()) / 2, (60 - filled.height()) / 2), filled);
    }
    _attachmentThumb->setPixmap(thumb);
}
