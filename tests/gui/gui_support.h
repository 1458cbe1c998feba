#pragma once
// Shared pieces of the window tests: prompts that record and answer, a fake fleet behind the
// scanner, answering a modal dialog, and the registry of test classes.

#include <QApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "status/miner_queries.h"
#include "support/temp_dir.h"
#include "ui/common/prompts.h"

namespace tarnix::guitest {

class RecordingPrompts : public ui::Prompts {
public:
    QStringList messages;
    QStringList questions;
    bool answer = true;            // what confirm() answers
    std::deque<bool> nextAnswers;  // answered first, in order, before `answer`
    QString fileToOpen;            // what openFileName() answers
    QString fileToSave;            // what saveFileName() answers (empty: cancelled)
    QString proposedSavePath;      // what saveFileName() was offered
    QString openFilters;           // the filters openFileName() was given last
    std::vector<QUrl> openedUrls;

    void message(QWidget*, const QString& text) override { messages << text; }
    bool confirm(QWidget*, const QString& text) override {
        questions << text;
        if (nextAnswers.empty()) return answer;
        const bool next = nextAnswers.front();
        nextAnswers.pop_front();
        return next;
    }
    QString openFileName(QWidget*, const QString&, const QString& filters) override {
        openFilters = filters;
        return fileToOpen;
    }
    QString saveFileName(QWidget*, const QString&, const QString& proposed, const QString&, const QString&) override {
        proposedSavePath = proposed;
        return fileToSave;
    }
    bool openUrl(const QUrl& url) override {
        openedUrls.push_back(url);
        return true;
    }
    // Save / Discard / Cancel: the next of `saveAnswers`, else Discard when `answer` (the window
    // closes as after OK), Cancel when not.
    std::deque<ui::SaveChoice> saveAnswers;
    QStringList saveQuestions;  // the questions, also appended to `questions`
    std::vector<Language> saveLanguages;
    ui::SaveChoice askSave(QWidget*, const QString& text, Language lang) override {
        questions << text;
        saveQuestions << text;
        saveLanguages.push_back(lang);
        if (saveAnswers.empty()) return answer ? ui::SaveChoice::Discard : ui::SaveChoice::Cancel;
        const ui::SaveChoice next = saveAnswers.front();
        saveAnswers.pop_front();
        return next;
    }
};

// One simulated miner: what the status queries report.
struct FakeMinerState {
    int version = 10;  // 0 no answer, 15 and above unsupported
    std::string status = "Running";
    std::string type = "T1";
    std::string rate = "10.00";
    std::string temp1 = "60";
    std::string spdIn = "5000";
    std::string pool1 = "stratum+tcp://pool.example:3333";
    std::string worker1 = "farm.1";
    std::map<int, std::string> extra;  // more cells by column id
};

// Answers the scanner from a table (no network at all).
class FakeFleet : public MinerQueries {
public:
    void set(const std::string& address, FakeMinerState state) {
        std::lock_guard lock(mutex_);
        miners_[address] = std::move(state);
    }
    ApiIdentity detectApiVersion(const std::string& address) override {
        std::lock_guard lock(mutex_);
        auto it = miners_.find(address);
        return {it == miners_.end() ? 0 : it->second.version, 0};
    }
    QueryResult legacyMinerInfo(const std::string&, MinerRecord&, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    Result<PowerSupply, QueryFailure> hardwareQuery(const std::string&, MinerRecord&, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    QueryResult hardwareCheck(const std::string&, MinerRecord&, double, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    QueryResult newMinerInfo(const std::string& address, MinerRecord& r, int) override {
        std::lock_guard lock(mutex_);
        const FakeMinerState& m = miners_.at(address);
        r.set(column::Status, m.status);
        r.set(column::MinerType, m.type);
        r.set(column::ThsAvg, m.rate);
        r.set(column::Temp1, m.temp1);
        r.set(column::SpdIn, m.spdIn);
        r.set(column::Pool1, m.pool1);
        r.set(column::Worker1, m.worker1);
        r.set(column::MacAddr, "AA:BB:CC:00:00:01");
        for (const auto& [id, text] : m.extra) r.set(id, text);
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, FakeMinerState> miners_;
};

// Runs `act` on the next modal dialog of type T once it is shown (checked every 20 ms, for at
// most 10 s). Returns a flag that tells whether it ran.
template <class T>
std::shared_ptr<bool> onNextModal(std::function<void(T*)> act) {
    auto ran = std::make_shared<bool>(false);
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, act, ran] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            *ran = true;
            act(dialog);
        } else if (clock->elapsed() < 10000) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        delete clock;
    });
    timer->start(20);
    return ran;
}

// Test classes register themselves; the main runs one by name (or all).
using TestFactory = std::function<std::unique_ptr<QObject>()>;
std::map<std::string, TestFactory>& testRegistry();
struct RegisterTest {
    RegisterTest(const char* name, TestFactory factory) { testRegistry()[name] = std::move(factory); }
};
#define TARNIX_GUI_TEST(Class) \
    static ::tarnix::guitest::RegisterTest registered##Class(#Class, [] { return std::make_unique<Class>(); })

// Hands the scanner's questions to a fleet the test keeps.
class ForwardingQueries : public MinerQueries {
public:
    explicit ForwardingQueries(MinerQueries& target) : target_(target) {}
    ApiIdentity detectApiVersion(const std::string& a) override { return target_.detectApiVersion(a); }
    QueryResult legacyMinerInfo(const std::string& a, MinerRecord& r, int v) override {
        return target_.legacyMinerInfo(a, r, v);
    }
    Result<PowerSupply, QueryFailure> hardwareQuery(const std::string& a, MinerRecord& r, int v) override {
        return target_.hardwareQuery(a, r, v);
    }
    QueryResult hardwareCheck(const std::string& a, MinerRecord& r, double p, int v) override {
        return target_.hardwareCheck(a, r, p, v);
    }
    QueryResult newMinerInfo(const std::string& a, MinerRecord& r, int v) override {
        return target_.newMinerInfo(a, r, v);
    }

private:
    MinerQueries& target_;
};

}  // namespace tarnix::guitest
