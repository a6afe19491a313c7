// The client's visual theme: the palette record, static colour accessors and
// the Qt application theme (palette, font and style sheet) built from it.
#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPalette>
#include <QString>
#include <optional>
#include <vector>

class QApplication;
class QWidget;

struct AppThemeData {
    QString id;
    QString name;
    QString glyph;
    QString description;
    QColor background;
    QColor surface;
    QColor surfaceLight;
    QColor border;
    QColor primary;
    QColor primaryDeep;
    QColor blue;
    QColor cyan;
    QColor neonPurple;
    QColor success;
    QColor error;
    QColor warning;
    QColor neutral;
    QColor textPrimary;
    QColor textSecondary;
    QColor textMuted;
    QLinearGradient brandGradient;
    QLinearGradient cardGradient;
    QLinearGradient successGradient;
    QLinearGradient accentGradient;
    QString logoAsset;
    std::optional<QString> backgroundImage;
    QString fontFamily;
    double cardRadius = 14.0;

    static const AppThemeData &originalDark();
    static const std::vector<AppThemeData> &builtInThemes();
};

// A two-stop gradient from the top-left to the bottom-right corner of a unit
// box (object bounding mode), clamped outside its ends.
QLinearGradient diagonalGradient(const QColor &from, const QColor &to);

// Static access to the current theme's palette.
class VelinorColors {
public:
    static QColor background();
    static QColor surface();
    static QColor surfaceLight();
    static QColor border();
    static QColor cyan();
    static QColor neonPurple();
    static QColor success();
    static QColor error();
    static QColor warning();
    static QColor textSecondary();
    static QColor textMuted();
    static QLinearGradient brandGradient();
    static QLinearGradient cardGradient();
};

// Text roles of the theme: set as the dynamic property "textRole" on a label.
// displayLarge, displayMedium, titleLarge, titleMedium, bodyLarge, bodyMedium,
// bodySmall, labelLarge.
class VelinorTheme {
public:
    // The theme everything is drawn with; the original dark theme until the
    // theme service sets the remembered choice.
    static const AppThemeData &current();
    static void setCurrent(const AppThemeData &theme);

    static QPalette darkPalette();
    static QFont baseFont();
    static QString darkStyleSheet();
    // Applies palette, font and style sheet of the current theme to the application.
    static void apply(QApplication &app);
    static QString cssColor(const QColor &color);
    // `a` moved towards `b` by `t` (0..1) in every channel, alpha too.
    static QColor mix(const QColor &a, const QColor &b, qreal t);
};
