// The AI assistant's local history: at most ten conversations kept as one JSON
// text in the preference store, and the id of the conversation open last.
#pragma once

#include "models/chat_models.h"

#include <QList>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

// The preference store did not write the history.
class ChatStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ChatStorageService {
public:
    static constexpr const char *kSessionsKey = "ai_chat_sessions";
    static constexpr const char *kActiveIdKey = "ai_chat_active_id";
    // Where a stored history with unreadable parts is copied before it is
    // first overwritten.
    static constexpr const char *kUnreadableKey = "ai_chat_sessions_unreadable_v1";
    static constexpr int kMaxSessions = 10;
    // Past this many bytes of stored text the oldest sessions are left out.
    static constexpr qint64 kMaxStoredBytes = 32LL * 1024 * 1024;
    // Tests: another limit in its place (nothing: that one), so that the rule
    // is shown without moving tens of megabytes.
    static void setMaxStoredBytesForTesting(std::optional<qint64> bytes);

    // The stored sessions, newest first (equal times keep their stored order).
    // Unreadable sessions are skipped; nothing stored or nothing readable gives
    // an empty list. Never fails.
    static QCoro::Task<QList<ChatSession>> loadSessions();
    // Stores the list: more than ten are sorted newest first and cut to ten,
    // ten or fewer are written in the given order. The writing operations
    // throw ChatStorageError when the store could not write; stored text that
    // could not be read is overwritten only once its copy has been written.
    static QCoro::Task<> saveSessions(QList<ChatSession> sessions);
    // Replaces the stored session with the same id, or puts it at the front.
    static QCoro::Task<> saveSession(ChatSession session);
    // Removes every stored session with this id.
    static QCoro::Task<> deleteSession(QString id);
    // A new empty session, not stored.
    static ChatSession createNew();
    // The title for a session whose first message is `text`.
    static QString generateTitle(const QString &text);
    static QCoro::Task<> setActiveSessionId(QString id);
    static QCoro::Task<std::optional<QString>> getActiveSessionId();

private:
    struct Stored {
        QList<ChatSession> sessions; // newest first
        QString text;                // the stored text as read
        bool unreadable = false;     // some or all of the text could not be read
    };
    static Stored read();
    // Writes `sessions` (cap and size limit applied) over what `before` read;
    // the session with `keepId` and the active one are never left out. Throws
    // ChatStorageError when a write fails.
    static void write(QList<ChatSession> sessions, const Stored &before, const QString &keepId = QString());
};
