// Errors of the proxy-link library. Each carries a fixed English text that
// never quotes the link or document it was given.
#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

// A bad argument: a malformed link, a configuration text that is no valid
// configuration. Optionally names the argument ("ports").
class VlessArgumentError : public std::invalid_argument {
public:
    explicit VlessArgumentError(const QString &message, std::optional<QString> name = std::nullopt)
        : std::invalid_argument(message.toStdString()), _message(message), _name(std::move(name)) {}
    QString message() const { return _message; }
    std::optional<QString> name() const { return _name; }

private:
    QString _message;
    std::optional<QString> _name;
};

// A model object that breaks the model's rules (no inbound, empty protocol, ...).
class VlessStateError : public std::logic_error {
public:
    explicit VlessStateError(const QString &message)
        : std::logic_error(message.toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
};

// A decoded value of the wrong kind (a VMess member that should be a text).
class VlessTypeError : public std::runtime_error {
public:
    explicit VlessTypeError(const QString &message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
};
