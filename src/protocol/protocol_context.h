#pragma once
// What the protocol client reads from its owner for every exchange. ToolCore implements it;
// tests and the command-line verbs supply their own.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text_table.h"
#include "protocol/frame.h"
#include "record/miner_record.h"
#include "record/status_words.h"
#include "settings/tool_settings.h"

namespace tarnix {

class ProtocolContext {
public:
    virtual ~ProtocolContext() = default;

    // MinerTimeout: the connect time-out in milliseconds.
    virtual int minerTimeoutMilliseconds() const = 0;
    // AccountName: third field of the login text.
    virtual std::string accountName() const = 0;
    // The working password of the settings dialog: fourth field of the login text.
    virtual std::string accountPassword() const = 0;
    // LangTypeSel as a language: chooses the error texts written into records.
    virtual Language language() const = 0;
    // Frame keys, legacy scramble key and maintenance credential. Read once, when the
    // client is built.
    virtual ProtocolConstants protocolConstants() const = 0;
    // A copy of the record list entry of an address (taken under the record lock), or none.
    virtual std::optional<MinerRecord> lookupRecord(std::string_view address) const = 0;

    // The account of the legacy login blocks of newer firmware.
    virtual std::string administratorAccount() const { return "admin"; }
    // Length of one readiness wait of the reply readers (one "poll"). One second on a farm;
    // tests shorten it so that a silent miner is given up quickly.
    virtual int replyPollMilliseconds() const { return 1000; }
    // Interpretation of the miner-information replies (types 1, 19 and 22) into a record; the
    // status parsers plug in here. The value: the status word the reply gave the miner, empty when
    // it gave none. Without the parsers a result field of 0 is a success.
    virtual Result<std::string, ReplyFailure> interpretMinerInformation(uint32_t type, const TypedReply& reply,
                                                                        MinerRecord& record) const {
        (void)type;
        (void)record;
        if (reply.result() == 0) return std::string(internalWord(StatusWord::Success));
        return std::string();
    }
};

}  // namespace tarnix
