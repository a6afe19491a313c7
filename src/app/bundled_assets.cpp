/*
 * Loads the fonts and Qt's Russian texts from resources inside the executable and registers them
 * with the running application; a file that fails to load is logged, not thrown.
 */
#include "app/bundled_assets.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFontDatabase>
#include <QPointer>
#include <QTranslator>

QStringList BundledAssets::loadFonts()
{
    QStringList families;
    const QDir fonts(QStringLiteral(":/velinor/fonts"));
    for (const QString &name : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name)) {
        const int id = QFontDatabase::addApplicationFont(fonts.filePath(name));
        if (id < 0) {
            qWarning().noquote() << "Font not loaded:" << name;
            continue;
        }
        // Several faces can belong to one family, so a name already listed is skipped.
        for (const QString &family : QFontDatabase::applicationFontFamilies(id)) {
            if (!families.contains(family))
                families << family;
        }
    }
    return families;
}

bool BundledAssets::installQtTranslations(QCoreApplication &app)
{
    // The QPointer empties itself when the application deletes its translator, so a later
    // application object in the same process gets a new one.
    static QPointer<QTranslator> installed;
    if (installed)
        return true;
    auto *translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_ru"), QStringLiteral(":/velinor/translations"))) {
        delete translator;
        qWarning() << "Qt's Russian translations not loaded";
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}
