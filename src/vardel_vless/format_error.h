// Format error with a fixed text: bad input from a store, a reply or the user.
#pragma once

#include <QString>
#include <stdexcept>

class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString &message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
};
