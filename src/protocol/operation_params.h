#pragma once
// The inputs and the outcome of the per-miner operations (pools, coin, password, permissions,
// remote control, log export). The window's panels, the command-line verbs and the dispatch fill
// these; the per-miner exchanges read them. Plain values: copied once when an operation starts and
// then only read by the workers.

#include <array>
#include <string>
#include <vector>

#include "record/status_words.h"

namespace tarnix {

// Worker-name suffix rule of a pool slot, numbered as stored; an unknown number counts as None.
enum class SuffixRule { None = 0, Ip = 1, Custom = 2, CustomWithIp = 3 };

struct PoolSlot {
    bool enabled = false;
    std::string url;
    std::string worker;
    std::string password;
    SuffixRule suffix = SuffixRule::None;
    std::string customSuffix;
};

// The pool panel as it stood when the operation started.
struct PoolSnapshot {
    std::array<PoolSlot, 3> pools;  // rows 1 to 3 (not "slots": the window's toolkit takes that word)
    int ipSuffixSel = 2;            // IPSuffixSel: 0..3, the last k + 1 groups of the address
    std::string coin;               // "BTC", "DCR" or "HC"; empty when no coin is chosen
    // The operator asked for this coin explicitly (the command line's --coin): a miner that
    // cannot take it fails, though its pools were set.
    bool coinRequested = false;
};

struct PasswordChange {
    std::string account;  // "admin", "super", "user1", "user2" or "user3"
    std::string oldPassword;
    std::string newPassword;
};

// Level indexes 0..2 of the three user accounts ([PERM] User1Sel..User3Sel).
struct PermissionLevels {
    int user1 = 0;
    int user2 = 0;
    int user3 = 0;
};

// The remote-control options in the chooser's order.
enum class RemoteCommand {
    Reboot,
    MiningControl,  // parameter: 1 resume, 0 suspend
    RestoreDhcp,
    RestoreFactory,
    LedsFlash,
    LedsNormal,
    PerformanceMode,  // parameter: 0 normal, 1 low, 2 high
    WebPoolsSwitch,   // parameter: 1 enable, 0 disable
    AdjustFrequency,  // parameter: signed percentage
    ExportLog,        // exportFolder
    ApiSwitch,        // parameter: 1 enable, 0 disable
    FastBootSwitch,   // parameter: 1 enable, 0 disable
};

struct RemoteRequest {
    RemoteCommand command = RemoteCommand::Reboot;
    int parameter = 0;
    std::string exportFolder;
};

// What one per-miner operation reports: the status word of the outcome (the row's Status cell,
// the result line and the documents write it in their language: record/status_words) and why it
// failed; beside them the routine's status (0 or more when the exchange completed, -1 when
// nothing could be sent or it failed before a reply).
struct OperationResult {
    StatusWord word = StatusWord::Failed;
    int status = -1;
    // The error text a refused typed command left (the reply's error code as "Status
    // Description" shows it, or "Invalid packet" for a foreign reply), in the protocol client's
    // language; empty on success, for legacy commands and when no reply came. Not part of the
    // Status cell: for logs and detailed output.
    std::string errorText;
    // Why the operation failed (or what of it was not applied), in a few plain English words:
    // "unreachable", "no answer", "not supported on API 2", "unsupported API version 15", the
    // miner's own error text such as "Incorrect Password"... Empty when there is nothing to say.
    // The result line and the Status cell's tooltip show it; `word` keeps the word.
    std::string reason;
    // The first cause of a failure or of an unknown outcome, as the table of reasons names it
    // ("unreachable", "No Permission", "stopped after sending"...): the summary counts the miners
    // by it. Empty: the reason is its own cause.
    std::string cause;
    // The steps of a multi-step operation that the miner took ("coin", "pools"), in order; the
    // reason says which were not applied and why.
    std::vector<std::string> applied;
    bool succeeded() const { return word == StatusWord::Success; }
    Outcome outcome() const { return outcomeOf(word); }
    // The summary's bucket: the cause, else the reason.
    const std::string& bucket() const { return cause.empty() ? reason : cause; }
};

}  // namespace tarnix
