#pragma once
// The outcome of a failed front-end check: the text to show and the field it is about (the window
// puts the focus there; the command line names it).

#include <string>

#include "common/text_table.h"

namespace tarnix {

enum class CheckField {
    Selection,     // the table's check boxes
    Pool1Check,    // the Pool 1 check box
    PoolUrl,       // URL of pool slot `slot`
    PoolWorker,    // worker of pool slot `slot`
    PoolPassword,  // password of pool slot `slot`
    CustomSuffix,  // custom suffix of pool slot `slot`
    OldPassword,
    NewPassword,
    ConfirmPassword,
    Account,    // the account whose password changes
    Frequency,  // the frequency dialog's percentage
    ExportFolder,
    PermissionLevel,  // the level of user account `slot` (1..3)
};

struct CheckFailure {
    TextId text;
    CheckField field;
    int slot = 0;          // pool slot or user account 1..3 where the field has several
    std::string argument;  // what the text's "%s" names (a character, a folder, an account)

    // The text in a language, with the argument put in.
    std::string message(Language lang) const;
};

}  // namespace tarnix
