// The AI chat screen's own views: the input field, the send control, the
// typing dots, message bubbles, the side panel with its swipeable entries and
// the drag overlay.
#pragma once

#include "models/chat_models.h"

#include <QAbstractButton>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QLabel;
class QVariantAnimation;
class QVBoxLayout;

namespace ai_chat_ui {

// The user's bubble colour and the typing dots'.
QColor userColour();

// A rounded square in the brand gradient with the sparkle glyph.
class SparkleBadge : public QWidget {
public:
    SparkleBadge(int size, qreal radius, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal _radius;
};

// The message field: Enter submits, Shift+Enter breaks the line; it grows
// from one to four lines and scrolls beyond.
class ChatInput : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ChatInput(QWidget *parent = nullptr);

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void fitHeight();
};

// The round send control: the send glyph on the brand gradient, or an
// hourglass while disabled.
class SendButton : public QAbstractButton {
public:
    explicit SendButton(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(44, 44); }
    // "send" or "hourglass_empty".
    QString glyph() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
};

// Three dots that rise and brighten in turn.
class TypingIndicator : public QWidget {
public:
    explicit TypingIndicator(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(46, 22); }
    // How many of the dots have started moving.
    int runningDots() const;

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QList<QVariantAnimation *> _controllers;
};

// One message: the user's on the right in the user colour, an answer on the
// left behind the assistant's avatar. `maxWidth` bounds the bubble.
QWidget *messageBubble(const ChatMessage &message, bool isStreaming, int maxWidth, QWidget *parent);

// The side panel over the screen: a scrim and a panel from the left with the
// stored sessions. Entries are tapped to open and swiped left to delete.
class ChatDrawer : public QWidget {
    Q_OBJECT
public:
    explicit ChatDrawer(QWidget *parent);

    void open();
    void close();
    bool isOpen() const { return _open; }
    // Shows these sessions; the open one is marked.
    void setSessions(const QList<std::shared_ptr<ChatSession>> &sessions, const QString &currentId);
    QWidget *panel() const { return _panel; }

signals:
    void newChatRequested();
    void sessionTapped(const QString &id);
    void sessionSwiped(const QString &id);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void place();
    QWidget *_panel = nullptr;
    QVBoxLayout *_list = nullptr;
    QWidget *_listHolder = nullptr;
    QString _shown;
    bool _open = false;
};

// The overlay while a file is dragged over the screen.
class DragOverlay : public QWidget {
public:
    explicit DragOverlay(QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace ai_chat_ui
