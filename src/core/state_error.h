// A call made in a state that does not allow it; its text is "Bad state: "
// followed by a short code.
#pragma once

#include <QString>
#include <stdexcept>

class StateError : public std::logic_error {
public:
    explicit StateError(const QString &code)
        : std::logic_error((QStringLiteral("Bad state: ") + code).toStdString()), _code(code)
    {
    }
    QString code() const { return _code; }

private:
    QString _code;
};
