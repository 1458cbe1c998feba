// "/datatable" streamed by the HTTP service on loopback (block 127.77.x): the bytes are those
// of the whole page, a client that stops reading holds up nobody, and a stream keeps the records
// of its moment while new snapshots are taken.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "export/data_table.h"
#include "export/http_service.h"
#include "record/columns.h"
#include "support/http_client.h"

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<MinerRecord> fleet(int count, const std::string& status) {
    std::vector<MinerRecord> records;
    for (int i = 0; i < count; ++i) {
        MinerRecord r;
        r.set(column::Ip, "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        r.set(column::Status, status);
        r.set(column::MinerType, "T\"" + std::to_string(i % 7) + "\\");
        r.set(column::Pool1, "stratum+tcp://pool.example:3333/" + std::string(size_t(i % 300), 'p'));
        r.set(column::ApiVer, "14");
        records.push_back(r);
    }
    return records;
}

using testing::connectTo;

// Up to `bytes` of what the server sends, waiting at most `limit`.
std::string readSome(int fd, size_t bytes, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    char buffer[16384];
    while (out.size() < bytes && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, bytes - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

class DataTableStreamTest : public ::testing::Test {
protected:
    void start(const std::string& address) {
        address_ = address;
        HttpDataTableService::Options o;
        o.bindAddress = address;
        o.port = 0;
        service_ = std::make_unique<HttpDataTableService>(
            o, HttpDataTableService::StreamBuilder(
                   [this] { return dataTableResponseStream(snapshot_.streamResponse(180, std::time(nullptr))); }));
        ASSERT_TRUE(service_->start());
    }
    std::string get(const std::string& request) {
        return testing::httpExchange(address_, service_->port(), request, std::chrono::seconds(20));
    }
    std::string wholePage() { return snapshot_.renderResponse(180, std::time(nullptr)); }

    Snapshot snapshot_;
    std::string address_;
    std::unique_ptr<HttpDataTableService> service_;
};

TEST_F(DataTableStreamTest, TheStreamedPageIsTheWholePageByteForByte) {
    start("127.77.1.1");
    EXPECT_EQ(get("GET /datatable HTTP/1.1\r\n\r\n"),
              std::string(kPageHead) +
                  "{\"Vendor\" : \"Tarnix\", \"Time\" : \"\", \"DataCount\" : \"0\", \"DataTable\" : []}" +
                  std::string(kPageTail));
    snapshot_.replace(fleet(3000, "Running"), localDateTimeText(std::time(nullptr)));
    const std::string page = wholePage();
    ASSERT_GT(page.size(), 1000000u);
    EXPECT_EQ(get("GET /datatable HTTP/1.1\r\nHost: x\r\n\r\n"), page);
    EXPECT_EQ(get("POST /datatable HTTP/1.0\r\n\r\n"), page);
    EXPECT_EQ(get("GET /datatable?all HTTP/1.1\r\n\r\n"), kUnsupportedPage);
}

// A client that asked for the table and stopped reading holds its stream, not the service: the
// next client gets its table whole, and a newer snapshot.
TEST_F(DataTableStreamTest, AStalledReaderKeepsItsSnapshotAndDelaysNobody) {
    start("127.77.2.1");
    const std::time_t now = std::time(nullptr);
    snapshot_.replace(fleet(4000, "Running"), localDateTimeText(now));
    const std::string first = wholePage();

    const int stalled = connectTo(address_, service_->port());
    ASSERT_GE(stalled, 0);
    const std::string request = "GET /datatable HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(stalled, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    const std::string start = readSome(stalled, 1000, std::chrono::milliseconds(5000));
    ASSERT_EQ(start, first.substr(0, 1000));

    snapshot_.replace(fleet(4000, "Fault"), localDateTimeText(now));
    const auto asked = Clock::now();
    EXPECT_EQ(get(request), wholePage());
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));

    // The stalled client reads on: the rest of the table it asked for, not the new one.
    const std::string rest = readSome(stalled, first.size(), std::chrono::milliseconds(20000));
    ::close(stalled);
    EXPECT_EQ(start + rest, first);
}

}  // namespace
}  // namespace tarnix
