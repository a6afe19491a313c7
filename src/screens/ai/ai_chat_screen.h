// The AI assistant's chat: stored conversations in a side panel, the open
// conversation with streamed answers, a model sheet, image attachments and
// text files dropped into the message.
#pragma once

#include "models/account_models.h"
#include "models/chat_models.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class BottomSheet;
class BusyIndicator;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
struct ChatStreamUpdate;

namespace routing_paint {
class ElidedLabel;
}

namespace ai_chat_ui {
class ChatInput;
class SendButton;
class ChatDrawer;
class DragOverlay;
} // namespace ai_chat_ui

class AiChatScreen : public QWidget {
    Q_OBJECT
public:
    using SessionPtr = std::shared_ptr<ChatSession>;

    static constexpr const char *kDefaultModelId = "gpt-5-nano";
    static constexpr qint64 kMaxImageBytes = 10 * 1024 * 1024;
    static constexpr int kMaxInsertedChars = 8000;

    explicit AiChatScreen(QWidget *parent = nullptr);
    ~AiChatScreen() override;

    // Dropped files with these extensions become an attachment or text.
    static const QStringList &imageExtensions();
    static const QStringList &textExtensions();
    // The text after a failure, cut to its first 80 characters.
    static QString failureText(const QString &failure);

    // The state the views show.
    const QList<SessionPtr> &sessions() const { return _sessions; }
    SessionPtr currentSession() const { return _currentSession; }
    bool isLoading() const { return _isLoading; }
    const QList<AiModel> &models() const { return _models; }
    QString selectedModelId() const { return _selectedModelId; }
    std::optional<qint64> imageRemaining() const { return _imageRemaining; }
    std::optional<QByteArray> attachedImageBytes() const { return _attachedImageBytes; }
    bool isDragging() const { return _isDragging; }
    bool isDrawerOpen() const;
    BottomSheet *modelSheet() const { return _modelSheet; }

    // What the controls call.
    QCoro::Task<> _sendMessage();
    void _sendQuick(const QString &text);
    void _handleFileDrop(const QStringList &paths);
    void _removeAttachment();
    void _createNewChat();
    void _switchToSession(const SessionPtr &session);
    void _deleteSessionById(const QString &id);
    void _clearChat();
    void _selectModel(const QString &id);
    void _showModelPicker();
    void _pickImage();
    void _openDrawer();
    void _closeDrawer();

signals:
    // After every state update, once the views show it.
    void stateChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QCoro::Task<> _loadModels();
    QCoro::Task<> _loadSessions();
    void _saveCurrentSession();
    void _scrollToBottom();
    // Applies what the answer stream told to the placeholder at `slot` of
    // `session`; skipped updates end their event.
    void applyStreamUpdates(const SessionPtr &session, qsizetype slot, const QList<ChatStreamUpdate> &updates);
    // Replaces the placeholder when it still exists.
    bool replaceAnswer(const SessionPtr &session, qsizetype slot, const ChatMessage &message);
    void setDragging(bool dragging);

    // Views: rebuilt from the state after each update.
    void refresh();
    void buildHeader(QVBoxLayout *column);
    void buildInput(QVBoxLayout *column);
    void refreshMessages();
    QWidget *buildEmptyState();
    void refreshAttachmentPreview();

    // State.
    bool _started = false;
    bool _isLoading = false;
    QList<AiModel> _models;
    QString _selectedModelId = QString::fromLatin1(kDefaultModelId);
    QList<SessionPtr> _sessions;
    SessionPtr _currentSession;
    std::optional<QByteArray> _attachedImageBytes;
    std::optional<QString> _attachedImageBase64;
    std::optional<qint64> _imageRemaining;
    bool _isDragging = false;

    // Views.
    routing_paint::ElidedLabel *_title = nullptr;
    BusyIndicator *_headerBusy = nullptr;
    QLabel *_imageBadge = nullptr;
    QToolButton *_clearButton = nullptr;
    QScrollArea *_messageScroll = nullptr;
    QWidget *_messageContent = nullptr;
    QVBoxLayout *_messageColumn = nullptr;
    QWidget *_emptyState = nullptr;
    QList<QWidget *> _bubbles;
    QList<ChatMessage> _shownMessages;
    bool _shownStreaming = false;
    int _shownWidth = 0;
    SessionPtr _shownSession;
    QWidget *_attachmentPreview = nullptr;
    QLabel *_attachmentThumb = nullptr;
    QPushButton *_modelChip = nullptr;
    BusyIndicator *_inputBusy = nullptr;
    QLabel *_typingLabel = nullptr;
    ai_chat_ui::ChatInput *_input = nullptr;
    ai_chat_ui::SendButton *_sendButton = nullptr;
    ai_chat_ui::ChatDrawer *_drawer = nullptr;
    ai_chat_ui::DragOverlay *_overlay = nullptr;
    QPointer<BottomSheet> _modelSheet;
};
