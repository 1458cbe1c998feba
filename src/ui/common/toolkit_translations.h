#pragma once
// The toolkit's own texts (file dialogs, the OK and Cancel of standard message boxes and button
// boxes) in the tool's language: Qt's translations are installed for Chinese and removed for
// English.

#include "common/text_table.h"

namespace tarnix::ui {

// Installs or removes Qt's translations for the language; call at start and whenever the
// language changes (the application object must exist). False when Chinese was asked for and
// the translation files could not be loaded (the toolkit's texts then stay English).
bool applyToolkitLanguage(Language lang);

}  // namespace tarnix::ui
