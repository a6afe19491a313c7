#include "core/theme.h"

#include <algorithm>

#include <QApplication>
#include <QFontDatabase>

QLinearGradient diagonalGradient(const QColor &from, const QColor &to)
{
    QLinearGradient gradient(0, 0, 1, 1);
    gradient.setCoordinateMode(QGradient::ObjectMode);
    gradient.setSpread(QGradient::PadSpread);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    return gradient;
}

const AppThemeData &AppThemeData::originalDark()
{
    static const AppThemeData theme = [] {
        AppThemeData t;
        t.id = QStringLiteral("original_dark");
        t.name = QStringLiteral("Original Drive");
        t.glyph = QStringLiteral("◈");
        t.description = QStringLiteral("Спокойная тёмная тема для повседневного Velinor");
        t.background = QColor::fromRgba(0xFF070A0F);
        t.surface = QColor::fromRgba(0xFF10151D);
        t.surfaceLight = QColor::fromRgba(0xFF182231);
        t.border = QColor::fromRgba(0xFF273246);
        t.primary = QColor::fromRgba(0xFF7C5CFF);
        t.primaryDeep = QColor::fromRgba(0xFF5B45D9);
        t.blue = QColor::fromRgba(0xFF2F80FF);
        t.cyan = QColor::fromRgba(0xFF25D7C4);
        t.neonPurple = QColor::fromRgba(0xFFFF5DA8);
        t.success = QColor::fromRgba(0xFF43E477);
        t.error = QColor::fromRgba(0xFFFF5D5D);
        t.warning = QColor::fromRgba(0xFFF6C85F);
        t.neutral = QColor::fromRgba(0xFF4C566D);
        t.textPrimary = QColor(Qt::white);
        t.textSecondary = QColor::fromRgba(0xFFC9D3E3);
        t.textMuted = QColor::fromRgba(0xFF7E8AA3);
        t.brandGradient = diagonalGradient(t.cyan, t.primary);
        t.cardGradient = diagonalGradient(t.surfaceLight, t.surface);
        t.successGradient = diagonalGradient(t.success, t.cyan);
        t.accentGradient = diagonalGradient(t.blue, t.primary);
        t.logoAsset = QStringLiteral("assets/logo.png");
        t.backgroundImage = std::nullopt;
        t.fontFamily = QStringLiteral("Manrope");
        t.cardRadius = 14.0;
        return t;
    }();
    return theme;
}

const std::vector<AppThemeData> &AppThemeData::builtInThemes()
{
    static const std::vector<AppThemeData> themes = {originalDark()};
    return themes;
}

namespace {
AppThemeData &currentSlot()
{
    static AppThemeData theme = AppThemeData::originalDark();
    return theme;
}

const AppThemeData &current() { return currentSlot(); }
} // namespace

const AppThemeData &VelinorTheme::current() { return currentSlot(); }

void VelinorTheme::setCurrent(const AppThemeData &theme) { currentSlot() = theme; }

QColor VelinorColors::background() { return current().background; }
QColor VelinorColors::surface() { return current().surface; }
QColor VelinorColors::surfaceLight() { return current().surfaceLight; }
QColor VelinorColors::border() { return current().border; }
QColor VelinorColors::cyan() { return current().cyan; }
QColor VelinorColors::neonPurple() { return current().neonPurple; }
QColor VelinorColors::success() { return current().success; }
QColor VelinorColors::error() { return current().error; }
QColor VelinorColors::warning() { return current().warning; }
QColor VelinorColors::textSecondary() { return current().textSecondary; }
QColor VelinorColors::textMuted() { return current().textMuted; }
QLinearGradient VelinorColors::brandGradient() { return current().brandGradient; }
QLinearGradient VelinorColors::cardGradient() { return current().cardGradient; }

QColor VelinorTheme::mix(const QColor &a, const QColor &b, qreal t)
{
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

QString VelinorTheme::destructiveButtonStyle()
{
    return QStringLiteral("QPushButton { background: #B3261E; color: white; border: none; border-radius: 10px;"
                          " padding: 8px 18px; font-size: 14px; font-weight: 700; }"
                          "QPushButton:hover { background: #C62828; }"
                          "QPushButton:pressed { background: #8C1D18; }");
}

QString VelinorTheme::cssColor(const QColor &color)
{
    if (color.alpha() == 255)
        return color.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QPalette VelinorTheme::darkPalette()
{
    const AppThemeData &t = current();
    QPalette p;
    p.setColor(QPalette::Window, t.background);
    p.setColor(QPalette::WindowText, t.textPrimary);
    p.setColor(QPalette::Base, t.surfaceLight);
    p.setColor(QPalette::AlternateBase, t.surface);
    p.setColor(QPalette::ToolTipBase, t.surfaceLight);
    p.setColor(QPalette::ToolTipText, t.textPrimary);
    p.setColor(QPalette::PlaceholderText, t.textMuted);
    p.setColor(QPalette::Text, t.textPrimary);
    p.setColor(QPalette::Button, t.surface);
    p.setColor(QPalette::ButtonText, t.textPrimary);
    p.setColor(QPalette::BrightText, t.error);
    p.setColor(QPalette::Highlight, t.primary);
    p.setColor(QPalette::HighlightedText, t.textPrimary);
    p.setColor(QPalette::Link, t.cyan);
    p.setColor(QPalette::Light, t.surfaceLight);
    p.setColor(QPalette::Midlight, t.border);
    p.setColor(QPalette::Mid, t.border);
    p.setColor(QPalette::Dark, t.surface);
    p.setColor(QPalette::Shadow, t.background);
    p.setColor(QPalette::Disabled, QPalette::Text, t.textMuted);
    p.setColor(QPalette::Disabled, QPalette::WindowText, t.textMuted);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, t.textMuted);
    return p;
}

QFont VelinorTheme::baseFont()
{
    QFont font(current().fontFamily);
    // The family is preferred when installed; the system's sans-serif face stands in.
    font.setFamilies({current().fontFamily, QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(14);
    return font;
}

QString VelinorTheme::darkStyleSheet()
{
    const AppThemeData &t = current();
    const QString radius = QString::number(int(t.cardRadius));
    QString css;
    css += QStringLiteral("QWidget#velinorRoot, QWidget#routerView { background: %1; }\n").arg(cssColor(t.background));
    css += QStringLiteral("QLabel { color: %1; background: transparent; }\n").arg(cssColor(t.textPrimary));
    // Text roles.
    css += QStringLiteral("QLabel[textRole=\"displayLarge\"] { font-size: 32px; font-weight: 800; letter-spacing: -0.5px; color: white; }\n");
    css += QStringLiteral("QLabel[textRole=\"displayMedium\"] { font-size: 24px; font-weight: 700; color: white; }\n");
    css += QStringLiteral("QLabel[textRole=\"titleLarge\"] { font-size: 20px; font-weight: 700; color: white; }\n");
    css += QStringLiteral("QLabel[textRole=\"titleMedium\"] { font-size: 16px; font-weight: 600; color: white; }\n");
    css += QStringLiteral("QLabel[textRole=\"bodyLarge\"] { font-size: 16px; font-weight: 400; color: white; }\n");
    css += QStringLiteral("QLabel[textRole=\"bodyMedium\"] { font-size: 14px; font-weight: 400; color: %1; }\n").arg(cssColor(t.textSecondary));
    css += QStringLiteral("QLabel[textRole=\"bodySmall\"] { font-size: 12px; font-weight: 400; color: %1; }\n").arg(cssColor(t.textMuted));
    css += QStringLiteral("QLabel[textRole=\"labelLarge\"] { font-size: 14px; font-weight: 600; letter-spacing: 0.5px; color: white; }\n");
    // App bar.
    css += QStringLiteral("QWidget[velinorRole=\"appBar\"] { background: %1; }\n").arg(cssColor(t.background));
    css += QStringLiteral("QLabel[velinorRole=\"appBarTitle\"] { color: white; font-size: 18px; font-weight: 700; qproperty-alignment: AlignCenter; }\n");
    // Cards.
    css += QStringLiteral("QFrame[velinorRole=\"card\"] { background: %1; border: 1px solid %2; border-radius: %3px; }\n")
               .arg(cssColor(t.surface), cssColor(t.border), radius);
    // Raised (filled) buttons and text buttons.
    css += QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 14px; padding: 16px 24px; font-size: 16px; font-weight: 600; }\n")
               .arg(cssColor(t.primary));
    css += QStringLiteral("QPushButton:hover { background: %1; }\n").arg(cssColor(t.primary.lighter(110)));
    css += QStringLiteral("QPushButton:pressed { background: %1; }\n").arg(cssColor(t.primaryDeep));
    css += QStringLiteral("QPushButton:disabled { background: %1; color: %2; }\n").arg(cssColor(t.neutral), cssColor(t.textMuted));
    css += QStringLiteral("QPushButton[velinorRole=\"textButton\"] { background: transparent; padding: 8px 14px; font-size: 14px; }\n");
    css += QStringLiteral("QPushButton[velinorRole=\"textButton\"]:hover { background: %1; }\n").arg(cssColor(t.surfaceLight));
    // Input fields.
    css += QStringLiteral("QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QSpinBox { background: %1; color: white; border: 1px solid %2; border-radius: 14px; padding: 10px 12px; }\n")
               .arg(cssColor(t.surfaceLight), cssColor(t.border));
    css += QStringLiteral("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus, QSpinBox:focus { border: 2px solid %1; }\n")
               .arg(cssColor(t.primary));
    // Dividers.
    css += QStringLiteral("QFrame[velinorRole=\"divider\"] { background: %1; border: none; min-height: 1px; max-height: 1px; }\n").arg(cssColor(t.border));
    // Bottom navigation.
    css += QStringLiteral("QWidget[velinorRole=\"bottomNav\"] { background: %1; }\n").arg(cssColor(t.surface));
    // Snack bars.
    css += QStringLiteral("QFrame[velinorRole=\"snackBar\"] { background: %1; border-radius: 12px; }\n").arg(cssColor(t.surfaceLight));
    css += QStringLiteral("QFrame[velinorRole=\"snackBar\"] QLabel { color: white; }\n");
    // Dialogs.
    css += QStringLiteral("QDialog { background: %1; }\n").arg(cssColor(t.surface));
    css += QStringLiteral("QCheckBox { color: white; spacing: 8px; }\n");
    css += QStringLiteral("QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid %1; border-radius: 4px; background: transparent; }\n").arg(cssColor(t.textMuted));
    css += QStringLiteral("QCheckBox::indicator:checked { background: %1; border-color: %1; image: url(:/velinor/assets/check.svg); }\n").arg(cssColor(t.primary));
    css += QStringLiteral("QToolTip { background: %1; color: white; border: 1px solid %2; }\n").arg(cssColor(t.surfaceLight), cssColor(t.border));
    css += QStringLiteral("QMenu { background: %1; color: white; border: 1px solid %2; }\n").arg(cssColor(t.surface), cssColor(t.border));
    css += QStringLiteral("QMenu::item:selected { background: %1; }\n").arg(cssColor(t.surfaceLight));
    // Scroll bars: a slim handle on a clear track, no arrow buttons, in both directions.
    css += QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0; border: none; }\n");
    css += QStringLiteral("QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; border: none; }\n");
    css += QStringLiteral("QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }\n")
               .arg(cssColor(t.border));
    css += QStringLiteral("QScrollBar::handle:horizontal { background: %1; border-radius: 4px; min-width: 24px; }\n")
               .arg(cssColor(t.border));
    css += QStringLiteral("QScrollBar::handle:hover { background: %1; }\n").arg(cssColor(t.textMuted));
    css += QStringLiteral("QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }\n");
    css += QStringLiteral("QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n");
    return css;
}

void VelinorTheme::apply(QApplication &app)
{
    app.setPalette(darkPalette());
    app.setFont(baseFont());
    app.setStyleSheet(darkStyleSheet());
}
