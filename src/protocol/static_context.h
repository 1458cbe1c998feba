#pragma once
// A ProtocolContext of fixed values: for command-line verbs that have no record list, and for
// tests. Records can be added per address.

#include <map>
#include <mutex>

#include "protocol/protocol_context.h"

namespace tarnix {

class StaticProtocolContext : public ProtocolContext {
public:
    StaticProtocolContext() : constants_(defaults::protocolConstants()) {}
    // Time-out, account (whose name is also the working password, as after a settings load),
    // language and constants from the settings.
    explicit StaticProtocolContext(const ToolSettings& settings)
        : timeoutMs_(settings.minerTimeout),
          account_(settings.accountName),
          password_(settings.accountName),
          language_(languageFromSetting(settings.langTypeSel)),
          constants_(settings.protocol) {}

    int minerTimeoutMilliseconds() const override { return timeoutMs_; }
    std::string accountName() const override { return account_; }
    std::string accountPassword() const override { return password_; }
    Language language() const override { return language_; }
    ProtocolConstants protocolConstants() const override { return constants_; }
    int replyPollMilliseconds() const override { return pollMs_; }
    std::optional<MinerRecord> lookupRecord(std::string_view address) const override {
        std::lock_guard lock(mutex_);
        auto it = records_.find(std::string(address));
        if (it == records_.end()) return std::nullopt;
        return it->second;
    }

    void setTimeout(int ms) { timeoutMs_ = ms; }
    void setAccount(std::string name, std::string password) {
        account_ = std::move(name);
        password_ = std::move(password);
    }
    void setLanguage(Language language) { language_ = language; }
    void setConstants(const ProtocolConstants& constants) { constants_ = constants; }
    void setReplyPoll(int ms) { pollMs_ = ms; }
    void setRecord(const std::string& address, const MinerRecord& record) {
        std::lock_guard lock(mutex_);
        records_[address] = record;
    }

private:
    int timeoutMs_ = 1000;
    std::string account_ = "super";
    std::string password_ = "super";
    Language language_ = Language::English;
    ProtocolConstants constants_;
    int pollMs_ = 1000;
    mutable std::mutex mutex_;
    std::map<std::string, MinerRecord> records_;
};

}  // namespace tarnix
