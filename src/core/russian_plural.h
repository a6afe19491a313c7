// Russian counts: a noun after a number takes one of three forms, chosen by
// the number's last two digits (1 вход, 2 входа, 5 входов, 11 входов, 21 вход).
#pragma once

#include <QString>
#include <QtGlobal>

enum class RussianPluralForm { one, few, many };

// The form a count takes: `one` for 1, 21, 101 (not 11, 111); `few` for 2-4,
// 22-24 (not 12-14); `many` for the rest, 0 among them. A negative count
// takes the form of its magnitude.
constexpr RussianPluralForm russianPluralForm(qint64 count)
{
    const quint64 magnitude = count < 0 ? quint64(0) - quint64(count) : quint64(count);
    const quint64 lastTwo = magnitude % 100;
    const quint64 last = magnitude % 10;
    if (lastTwo >= 11 && lastTwo <= 14)
        return RussianPluralForm::many;
    if (last == 1)
        return RussianPluralForm::one;
    if (last >= 2 && last <= 4)
        return RussianPluralForm::few;
    return RussianPluralForm::many;
}

// The one of `one`, `few` and `many` that goes after `count`. The three forms
// are given in the case the phrase needs: "вход", "входа", "входов" after a
// plain number; "входа", "входов", "входов" after "из".
inline QString russianPlural(qint64 count, const QString &one, const QString &few, const QString &many)
{
    switch (russianPluralForm(count)) {
    case RussianPluralForm::one:
        return one;
    case RussianPluralForm::few:
        return few;
    case RussianPluralForm::many:
        break;
    }
    return many;
}

// The number and its noun: russianCount(2, "вход", "входа", "входов") is "2 входа".
inline QString russianCount(qint64 count, const QString &one, const QString &few, const QString &many)
{
    return QString::number(count) + QLatin1Char(' ') + russianPlural(count, one, few, many);
}

// The nouns several screens count.
inline QString russianEntries(qint64 count)
{
    return russianCount(count, QStringLiteral("вход"), QStringLiteral("входа"), QStringLiteral("входов"));
}
// "входа" or "входов" after "из N".
inline QString russianEntriesAfterOf(qint64 count)
{
    return russianPlural(count, QStringLiteral("входа"), QStringLiteral("входов"), QStringLiteral("входов"));
}
inline QString russianDays(qint64 count)
{
    return russianCount(count, QStringLiteral("день"), QStringLiteral("дня"), QStringLiteral("дней"));
}
