// Assets that ship inside the executable: the theme's Manrope faces and Qt's own
// Russian texts (context menus, standard buttons).
#pragma once

#include <QStringList>

class QCoreApplication;

class BundledAssets {
public:
    // Adds the bundled faces to the application's fonts; answers the families
    // added (empty when none could be read).
    static QStringList loadFonts();
    // Installs Qt's Russian translations once; false when they cannot be read.
    static bool installQtTranslations(QCoreApplication &app);
};
