// An in-process native core for tests: every call recorded with its argument
// map, answers scripted per method (values, errors, delays, calls that hang
// until released) and status events sent on demand or after a call.
#pragma once

#include "vardel_vless_platform_interface/src/native_channels.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class FakeNativeCore : public QObject, public NativeCore {
    Q_OBJECT
public:
    struct Call {
        QString channel;
        QString method;
        Json arguments;
    };

    struct Answer {
        enum class Kind { value, error, hang };
        Kind kind = Kind::value;
        Json result;
        QString code;
        QString message;
        // Waits this long (a product delay) before answering.
        std::chrono::milliseconds delay{0};

        static Answer of(Json result, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
        static Answer failing(const QString &code, const QString &message);
        // Answers only when released.
        static Answer hanging();
    };

    // Makes a fresh core and installs it for the process.
    static std::shared_ptr<FakeNativeCore> install();

    // Answers of a method in call order; the last one repeats. Unscripted: null.
    void script(const QString &method, QList<Answer> answers);
    // Events sent after a call of the method has been answered (on the next
    // turn of the event loop, or after `delay`).
    void eventsAfter(const QString &method, QList<Json> events,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void emitEvent(const Json &event);
    void emitError(const QString &code, const QString &message);
    // Answers every hanging call with `result`.
    void releaseHanging(const Json &result = Json());

    QCoro::Task<Json> handleMethodCall(QString channel, QString method, Json arguments) override;
    void onListen(const QString &channel, NativeEventSink sink) override;
    QCoro::Task<> onCancel(QString channel) override;

    QList<Call> calls;
    // Told of every call as it arrives, before it is answered.
    std::function<void(const QString &method)> onCall;
    // Told of every call as it is answered, before the events that follow
    // it; false holds those events back.
    std::function<bool(const QString &method)> onAnswer;
    int count(const QString &method) const;
    QList<Json> arguments(const QString &method) const;
    int listens = 0;
    int cancels = 0;
    int hangingCalls = 0;
    bool listening() const { return _sink.has_value(); }

    // A status map with zero counters.
    static Json status(const QString &state);

Q_SIGNALS:
    void hangReleased();

private:
    struct Script {
        QList<Answer> answers;
        int next = 0;
    };
    struct After {
        QList<Json> events;
        std::chrono::milliseconds delay{0};
    };
    QHash<QString, Script> _scripts;
    QHash<QString, After> _after;
    std::optional<NativeEventSink> _sink;
    Json _released;
};
Q_DECLARE_METATYPE(FakeNativeCore::Answer)
