// `listen` against a small UDP sender: datagrams that are not announcements make no row (counted,
// never printed raw), a burst of new miners is recorded whole, and a list that cannot be written
// is reported as not saved. Loopback block 127.79.0.0/16: the tool listens on 127.79.0.1, the
// sender sends from 127.79.0.2.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bind/binding_file.h"
#include "bind/binding_list.h"
#include "common/strings.h"
#include "settings/ini_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

// Runs the tool's `listen` command as a child process on one loopback address and feeds it from a
// UDP socket bound to another, so every datagram arrives from a known source. The first test sends
// hostile datagrams and then a paced burst of announcements, and checks both the printed output
// and the saved binding file. The second test points the list at a folder that does not exist and
// checks how the failure is reported.
constexpr const char* kListenAddress = "127.79.0.1";
constexpr const char* kSenderAddress = "127.79.0.2";

// Wraps one UDP socket bound to kSenderAddress; the destination is fixed at construction to
// kListenAddress on the given port.
class Sender {
public:
    explicit Sender(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, kSenderAddress, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        ::inet_pton(AF_INET, kListenAddress, &to_.sin_addr);
    }
    ~Sender() { ::close(fd_); }
    // Succeeds only when sendto reports the whole datagram sent at once; the tests assert on this.
    bool send(const std::string& datagram) {
        return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                        sizeof to_) == ssize_t(datagram.size());
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

// Counts the matches by walking std::sregex_iterator from start to end; for example, three printed
// miner rows give 3.
size_t countMatches(const std::string& text, const std::regex& pattern) {
    return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

TEST(ListenDatagrams, DropsWhatIsNotAnAnnouncementAndRecordsABurstWhole) {
    testing::TempDir home;  // fresh: no setting folder yet
    const std::string tool = TARNIX_TOOL_BINARY;
    constexpr int kMiners = 600;
    testing::ChildProcess listener;
    ASSERT_TRUE(listener.start({tool, "--home", home.path(), "listen", "--address", kListenAddress, "--port", "18879",
                                "--count", std::to_string(kMiners)}));
    ASSERT_TRUE(listener.waitForOutput("listening on", std::chrono::seconds(20))) << listener.output();

    Sender sender(18879);
    // Each of these seven must be dropped and counted: the summary line below expects
    // std::size(hostile), that is 7, invalid announcements.
    const std::string hostile[] = {
        "IP:MAC:",
        "IP:999.999.999.999MAC:zz",
        "\x01\x02\xff\xfe\x80 random bytes \x1b[2J",
        "IP:1.2.3.4,evil,col,MAC:aa:bb:cc:dd:ee:ff",
        "IP:1.2.3.5MAC:aa:bb:cc:dd:ee:ff\n\x1b[31mFAKE Success\x1b[0m",
        "IP:1.2.3.6\r\nMAC:aa:bb:cc:dd:ee:ff\x07",
        "IP:1.2.3.7MAC:a4:bf:0:0:0:14",
    };
    for (const std::string& d : hostile) ASSERT_TRUE(sender.send(d));
    // 300 new miners a second, as when a row of racks is powered on.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kMiners; ++i) {
        ASSERT_TRUE(
            sender.send(format("IP:10.79.%d.%dMAC:a4:bf:7f:79:%02x:%02x", i / 250, i % 250 + 1, i / 256, i % 256)));
        // Sleeping until an absolute deadline of began + 3333 µs × (i+1) keeps the pace near 300 a
        // second without drift building up, so the 600 sends take about 2 s.
        std::this_thread::sleep_until(began + std::chrono::microseconds(3333) * (i + 1));
    }
    // Started with --count 600, the listener is expected to exit on its own with 0 once all 600
    // are recorded.
    ASSERT_EQ(listener.finish(std::chrono::seconds(60)), 0) << listener.output().substr(0, 4000);
    const std::string& output = listener.output();

    // Every miner printed once, nothing of the hostile datagrams raw.
    EXPECT_EQ(
        countMatches(output, std::regex(R"(\n\d+ 10\.79\.\d+\.\d+ a4:bf:7f:79:[0-9a-f]{2}:[0-9a-f]{2} 1-1-1-\d+ )")),
        size_t(kMiners))
        << output.substr(0, 4000);
    // Only printable ASCII and newlines may appear, so escape sequences, the bell, carriage
    // returns and bytes of 0x80 and above must not pass through from any datagram.
    for (const char c : output) {
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "raw byte " << int(byte);
    }
    EXPECT_EQ(output.find("FAKE Success\n"), std::string::npos);
    EXPECT_EQ(output.find("1.2.3."), std::string::npos) << output.substr(0, 4000);
    EXPECT_NE(output.find(format("%d new miners; %zu invalid announcements dropped; list saved to", kMiners,
                                 std::size(hostile))),
              std::string::npos)
        << output.substr(output.size() > 2000 ? output.size() - 2000 : 0);

    // The list holds every miner with consecutive places, and no row of the hostile datagrams.
    const BindingFileContents saved = loadBindingFile(IniFile(home.file("setting/ip-binding.ini")));
    ASSERT_EQ(saved.rows.size(), size_t(kMiners));
    std::set<std::string> sources;
    for (size_t i = 0; i < saved.rows.size(); ++i) {
        // Places follow the saved row order: row i holds 1-1-1-(i+1), and the counter then stands
        // at 601, one past the last place.
        EXPECT_EQ(saved.rows[i][BindingColumn::Place], format("1-1-1-%zu", i + 1));
        EXPECT_TRUE(startsWith(saved.rows[i][BindingColumn::SourceIp], "10.79."))
            << saved.rows[i][BindingColumn::SourceIp];
        sources.insert(saved.rows[i][BindingColumn::SourceIp]);
    }
    // A set size of 600 shows that no source address was saved twice.
    EXPECT_EQ(sources.size(), size_t(kMiners));
    EXPECT_EQ(saved.counter.position, kMiners + 1);
}

TEST(ListenDatagrams, AListThatCannotBeWrittenIsReportedAsNotSaved) {
    testing::TempDir home;
    const std::string tool = TARNIX_TOOL_BINARY;
    testing::ChildProcess listener;
    ASSERT_TRUE(listener.start({tool, "--home", home.path(), "listen", "--address", kListenAddress, "--port", "18880",
                                "--out", home.file("no-such-folder/list.ini")}));
    ASSERT_TRUE(listener.waitForOutput("listening on", std::chrono::seconds(20))) << listener.output();
    Sender sender(18880);
    ASSERT_TRUE(sender.send("IP:10.79.1.1MAC:a4:bf:7f:79:01:01"));
    ASSERT_TRUE(listener.waitForOutput("10.79.1.1", std::chrono::seconds(20))) << listener.output();
    // Started without --count, the listener runs until SIGINT; it must then exit with 1, say it
    // cannot write and FAILED, and never claim the list was saved.
    listener.signal(SIGINT);
    EXPECT_EQ(listener.finish(std::chrono::seconds(20)), 1) << listener.output();
    EXPECT_NE(listener.output().find("cannot write"), std::string::npos) << listener.output();
    EXPECT_NE(listener.output().find("FAILED"), std::string::npos) << listener.output();
    EXPECT_EQ(listener.output().find("list saved"), std::string::npos) << listener.output();
}

}  // namespace
}  // namespace tarnix
