// The binding list: announcements, the position counter, imports, the list file with its
// round trip (and agreement with the scanner's position lookup), the CSV export, the static-address
// text and its plain frame, the checks, and the bind jobs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "bind/announcement_listener.h"
#include "bind/bind_operations.h"
#include "bind/binding_file.h"
#include "bind/binding_list.h"
#include "bind/static_address.h"
#include "settings/ini_file.h"
#include "status/identity_parse.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Tests the binding list, which turns miner announcements into rows placed by the position
// counter, and the code around it. That covers announcement parsing, detection, the UDP listener,
// address imports and the ip-binding.ini file with its batching saver and the position lookup that
// reads the same keys. It also covers the CSV export, the static-address text with its
// length-prefixed frame and its plain TCP exchange, and the bind operations run with fake
// exchanges. The row helper fills a BindingRow's fields in column order and leaves the fields past
// its list untouched. OneShotMiner is a one-connection loopback TCP peer that records the frame it
// receives and answers with fixed bytes.
BindingRow row(std::initializer_list<const char*> fields) {
    BindingRow r;
    size_t i = 0;
    for (const char* f : fields) r.fields[i++] = f;
    return r;
}

// --- Announcements ---------------------------------------------------------------------------

TEST(BindAnnouncement, AcceptsOnlyAnAddressAndASixPairMac) {
    struct Case {
        std::string datagram;
        bool parsed;
        std::string address;
        std::string mac;
    };
    // 3000 bytes of M make the announcement far longer than the 2047 bytes read, so its MAC is cut
    // and rejected.
    const std::string longMac(3000, 'M');
    // A datagram parses only with IP: before MAC:, a dotted quad of four numbers from 0 to 255,
    // and exactly six two-hex-digit pairs split by colons. Leading text is allowed and blanks
    // around the fields are trimmed. Anything else in or after a field, such as commas, line
    // breaks or escape codes, rejects the datagram.
    const Case cases[] = {
        {"IP:192.168.2.10MAC:A4:BF:01:02:03:04", true, "192.168.2.10", "A4:BF:01:02:03:04"},
        {"hello IP:10.0.0.1MAC:a4:bf:7f:46:03:0a", true, "10.0.0.1", "a4:bf:7f:46:03:0a"},
        // Blanks and line ends around the fields are not part of them.
        {"IP: 10.0.0.1 \tMAC: aa:bb:cc:dd:ee:ff \r\n", true, "10.0.0.1", "aa:bb:cc:dd:ee:ff"},
        // Text ends at a zero byte.
        {std::string("IP:10.0.0.2MAC:ab:cd:ef:01:23:45\0IP:x", 37), true, "10.0.0.2", "ab:cd:ef:01:23:45"},
        // Markers missing, or the MAC marker before the address.
        {"IP:10.0.0.1", false, "", ""},
        {"MAC:aa:bb:cc:dd:ee:ff", false, "", ""},
        {"", false, "", ""},
        {"MAC:aa:bb:cc:dd:ee:ff IP:10.0.0.1", false, "", ""},
        {"IP:10.0MAC", false, "", ""},
        // What a hostile or broken sender makes of it: no row.
        {"IP:MAC:", false, "", ""},
        {"IP:999.999.999.999MAC:zz", false, "", ""},
        {"IP:1.2.3.4,evil,col,MAC:aa:bb:cc:dd:ee:ff", false, "", ""},
        {"IP:1.2.3.256MAC:aa:bb:cc:dd:ee:ff", false, "", ""},
        {"IP:1.2.3MAC:aa:bb:cc:dd:ee:ff", false, "", ""},
        {"IP:1.2.3.4.5MAC:aa:bb:cc:dd:ee:ff", false, "", ""},
        {"IP:-1.2.3.4MAC:aa:bb:cc:dd:ee:ff", false, "", ""},
        {"IP:1.2.3.4MAC:aa:bb:cc:dd:ee", false, "", ""},
        {"IP:1.2.3.4MAC:aa:bb:cc:dd:ee:ff:00", false, "", ""},
        {"IP:1.2.3.4MAC:a:b:c:d:e:f", false, "", ""},
        {"IP:1.2.3.4MAC:aa-bb-cc-dd-ee-ff", false, "", ""},
        {"IP:1.2.3.4MAC:gg:bb:cc:dd:ee:ff", false, "", ""},
        {"IP:1.2.3.4MAC:aa:bb:cc:dd:ee:ff\n\x1b[31mFAKE Success\x1b[0m", false, "", ""},
        {"IP:1.2.3.4\nFAKE MAC:aa:bb:cc:dd:ee:ff", false, "", ""},
        {std::string("\x01\x02\xff\xfe garbage", 12), false, "", ""},
        // Oversize: only the first 2047 bytes count.
        {"IP:10.0.0.3MAC:" + longMac, false, "", ""},
        {std::string(2047 - 32, ' ') + "IP:10.0.0.4MAC:aa:bb:cc:dd:ee:ff", true, "10.0.0.4", "aa:bb:cc:dd:ee:ff"},
        {std::string(2047 - 31, ' ') + "IP:10.0.0.4MAC:aa:bb:cc:dd:ee:ff", false, "", ""},
    };
    for (const Case& c : cases) {
        // Only the first 60 bytes go into the trace, which keeps the 3000-byte case readable.
        SCOPED_TRACE(::testing::PrintToString(c.datagram.substr(0, 60)));
        // The last two cases trace the 2047-byte limit. The announcement is 32 bytes, so 2015
        // blanks end it exactly at byte 2047 and it parses. With 2016 blanks the final f falls
        // past the limit, and the MAC left, aa:bb:cc:dd:ee:f, has a one-digit last pair.
        const auto a = parseAnnouncement(c.datagram);
        ASSERT_EQ(a.has_value(), c.parsed);
        if (!a) continue;
        EXPECT_EQ(a->address, c.address);
        EXPECT_EQ(a->mac, c.mac);
    }
}

// --- The position counter and detection ----------------------------------------------------

TEST(BindCounter, FieldsReadAsNumbersOrZero) {
    // Leading blanks are skipped, then an optional sign and the digits up to the first other
    // character are read; input that starts with no digits gives 0.
    EXPECT_EQ(PositionCounter::fieldValue("12"), 12);
    EXPECT_EQ(PositionCounter::fieldValue(" 7x"), 7);
    EXPECT_EQ(PositionCounter::fieldValue(""), 0);
    EXPECT_EQ(PositionCounter::fieldValue("abc"), 0);
    EXPECT_EQ(PositionCounter::fieldValue("-3"), -3);
}

TEST(BindDetection, ConsecutivePlacesRefreshAndStop) {
    BindingList list;
    Detection detection(list);
    // The first three fields give the 2-3-1 prefix of every place, the fourth is the next position
    // and the fifth, 2, is the step. Places go 5, 7, 9 and the position then stands at 11.
    detection.setCounter(PositionCounter{2, 3, 1, 5, 2});
    // Not detecting yet: ignored.
    EXPECT_FALSE(detection.handleDatagram("IP:10.0.0.9MAC:00:00:00:00:00:99", 100));
    EXPECT_EQ(list.size(), 0u);

    AnnouncementListener::Options nowhere;
    nowhere.address = "not-an-address";  // no listener: the rows come from handleDatagram
    // The bad address makes start() fail with the address and the system's reason, yet detection
    // still counts as on, so rows can be fed in by hand.
    const auto refused = detection.start(nowhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not-an-address: Invalid argument") << "what failed and why";
    // A second start() does not retry the listener and reports an empty error.
    const auto later = detection.start(nowhere);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "") << "not tried again, nothing new to report";
    EXPECT_TRUE(detection.detecting());
    for (const char* d :
         {"IP:10.0.0.1MAC:0a:0b:0c:0d:0e:0f", "IP:10.0.0.2MAC:00:00:00:00:00:02", "IP:10.0.0.3MAC:00:00:00:00:00:03"})
        ASSERT_TRUE(detection.handleDatagram(d, 100));
    // Each announcement takes the current position and then advances it by the step. Id is the row
    // count plus one, and Source and Dest IP both start as the announced address.
    std::vector<BindingRow> rows = list.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][BindingColumn::Place], "2-3-1-5");
    EXPECT_EQ(rows[1][BindingColumn::Place], "2-3-1-7");
    EXPECT_EQ(rows[2][BindingColumn::Place], "2-3-1-9");
    EXPECT_EQ(detection.counter().position, 11);
    EXPECT_EQ(rows[1][BindingColumn::Id], "2");
    EXPECT_EQ(rows[1][BindingColumn::SourceIp], "10.0.0.2");
    EXPECT_EQ(rows[1][BindingColumn::DestIp], "10.0.0.2");
    EXPECT_EQ(rows[0][BindingColumn::Mac], "0a:0b:0c:0d:0e:0f");

    // The same address again: only its time changes.
    const auto again = detection.handleDatagram("IP:10.0.0.2MAC:00:00:00:00:00:99", 200);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->what, BindingList::Heard::Refreshed);
    EXPECT_EQ(again->index, 1u);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(detection.counter().position, 11);
    EXPECT_NE(list.rows()[1][BindingColumn::Time], rows[1][BindingColumn::Time]);
    EXPECT_EQ(list.rows()[1][BindingColumn::Mac], "00:00:00:00:00:02");

    // Skip: a placeholder with the place, the counter advances.
    EXPECT_EQ(detection.skip(), 3u);
    EXPECT_EQ(list.rows()[3][BindingColumn::Place], "2-3-1-11");
    EXPECT_EQ(list.rows()[3][BindingColumn::SourceIp], "");
    EXPECT_EQ(detection.counter().position, 13);

    // Datagrams that are not announcements make no row and take no place; they are counted.
    std::vector<std::string> droppedSeen;
    // The callback receives each dropped datagram with the running count, which must match how
    // many it has seen so far.
    detection.setDropped([&](std::string_view d, uint64_t n) {
        droppedSeen.emplace_back(d);
        EXPECT_EQ(n, droppedSeen.size());
    });
    EXPECT_EQ(detection.droppedCount(), 0u);
    // While detecting, malformed datagrams are counted as dropped but change neither the list nor
    // the position.
    for (const char* d : {"IP:MAC:", "IP:999.999.999.999MAC:zz", "IP:1.2.3.4,evil,col,MAC:aa:bb:cc:dd:ee:ff", "junk"})
        EXPECT_FALSE(detection.handleDatagram(d, 250));
    EXPECT_EQ(detection.droppedCount(), 4u);
    EXPECT_EQ(droppedSeen.size(), 4u);
    EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(detection.counter().position, 13);

    // After stop(), even junk is neither counted nor passed to the callback.
    detection.stop();
    EXPECT_FALSE(detection.handleDatagram("IP:10.0.0.4MAC:00:00:00:00:00:04", 300));
    EXPECT_FALSE(detection.handleDatagram("junk", 300));  // not detecting: not counted either
    EXPECT_EQ(detection.droppedCount(), 4u);
    EXPECT_EQ(list.size(), 4u);
}

TEST(BindDetection, IdsCountRowsAndAreNotRenumbered) {
    BindingList list;
    PositionCounter counter;
    // Ids are not renumbered on removal. a and b get 1 and 2; removing a leaves one row, so c gets
    // 1 + 1 = 2, and both rows show Id 2.
    list.recordAnnouncement({"a", "1"}, counter, "t");
    list.recordAnnouncement({"b", "2"}, counter, "t");
    list.remove(0);
    list.recordAnnouncement({"c", "3"}, counter, "t");
    const auto rows = list.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][BindingColumn::Id], "2");
    EXPECT_EQ(rows[1][BindingColumn::Id], "2");  // row count + 1 when created
}

TEST(BindListener, HearsDatagramsOnLoopbackAndFreesThePortOnStop) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> heard;
    AnnouncementListener listener;
    AnnouncementListener::Options o;
    o.address = "127.71.0.1";
    // Port 0 lets the system choose a free port, which port() then reports.
    o.port = 0;
    // received runs on the listener's thread, hence the lock and the notify.
    o.received = [&](std::string_view d) {
        std::lock_guard lock(m);
        heard.emplace_back(d);
        cv.notify_all();
    };
    const auto started = listener.start(o);
    ASSERT_TRUE(started) << started.error();
    const uint16_t port = listener.port();
    ASSERT_NE(port, 0);

    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.71.0.1", &to.sin_addr);
    // A 4000-byte datagram is larger than kAnnouncementMaxBytes, so it arrives cut to that size.
    const std::string big(4000, 'x');
    for (const std::string& d : {std::string("IP:127.71.0.2MAC:01"), big})
        ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(d.size()));
    ::close(s);
    {
        std::unique_lock lock(m);
        // The wait is bounded so that a lost datagram fails the test instead of hanging it.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() == 2; }));
    }
    EXPECT_EQ(heard[0], "IP:127.71.0.2MAC:01");
    EXPECT_EQ(heard[1].size(), kAnnouncementMaxBytes);
    listener.stop();
    EXPECT_FALSE(listener.running());

    // The port is free again at once.
    AnnouncementListener second;
    // Binding the same port right after stop() shows the first socket was closed.
    o.port = port;
    const auto again = second.start(o);
    EXPECT_TRUE(again) << again.error();
}

// --- Imports -----------------------------------------------------------------------------------

TEST(BindImport, LineParserAndFill) {
    struct Case {
        const char* line;
        std::optional<std::string> address;
    };
    // parseImportLine takes the first comma-separated field that is a valid address. A leading
    // blank spoils the field, and an octet over 255 rejects it.
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"word,10.1.2.3,other", "10.1.2.3"},
        {"10.1.2.300", std::nullopt},
        {"a,b", std::nullopt},
        {"", std::nullopt},
        {" 10.1.2.3", std::nullopt},
        {"10.1.2.4,10.1.2.5", "10.1.2.4"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseImportLine(c.line), c.address) << c.line;

    TempDir dir;
    // CRLF and LF lines both work, and the line with no address is skipped, so three addresses
    // come back in file order.
    writeFile(dir.file("dip.txt"), "192.168.10.1\r\nnot one\r\nx,192.168.10.2\n192.168.10.3\n");
    const std::vector<std::string> dips = readImportFile(dir.file("dip.txt"));
    ASSERT_EQ(dips, (std::vector<std::string>{"192.168.10.1", "192.168.10.2", "192.168.10.3"}));
    // A missing file gives an empty list rather than an error.
    EXPECT_TRUE(readImportFile(dir.file("missing.txt")).empty());

    BindingList empty;
    // In an empty list, each address makes a new row with an Id from the row count and only the
    // chosen column set.
    empty.importAddresses(dips, BindingColumn::DestIp);
    auto rows = empty.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2][BindingColumn::Id], "3");
    EXPECT_EQ(rows[2][BindingColumn::DestIp], "192.168.10.3");
    EXPECT_EQ(rows[2][BindingColumn::SourceIp], "");

    BindingList five;
    PositionCounter counter;
    for (int i = 0; i < 5; ++i) five.appendPlaceholder(counter);
    // With five rows already present, the three addresses fill Dest IP in rows 0 to 2 in order and
    // add no row; rows 3 and 4 stay empty.
    five.importAddresses(dips, BindingColumn::DestIp);
    rows = five.rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][BindingColumn::DestIp], "192.168.10.1");
    EXPECT_EQ(rows[2][BindingColumn::DestIp], "192.168.10.3");
    EXPECT_EQ(rows[3][BindingColumn::DestIp], "");
}

// --- The list file -----------------------------------------------------------------------------

TEST(BindFile, RoundTripNormalisesTheMacAndAgreesWithThePositionLookup) {
    TempDir dir;
    IniFile file(dir.file("ip-binding.ini"));
    const std::vector<BindingRow> rows = {
        row({"1", "192.168.2.10", "a:b:c:d:e:f", "1-2-3-4", "2026-01-02 03:04:05", "192.168.10.21", "成功"}),
        row({"2", "192.168.2.11", "A4:BF:1", "机房一-2-3-5", "", "192.168.10.22", ""}),
    };
    // MACs are saved normalised: each pair is padded to two uppercase hex digits and missing pairs
    // become 00. So a:b:c:d:e:f becomes 0A:0B:0C:0D:0E:0F and A4:BF:1 becomes A4:BF:01:00:00:00.
    ASSERT_TRUE(saveBindingFile(file, PositionCounter{2, 3, 1, 6, 1}, rows));
    const std::string saved = readFile(file.path());
    // Each row is saved as an IPn key with the seven fields comma-joined plus a trailing comma;
    // non-ASCII text passes through unchanged.
    EXPECT_NE(saved.find("IP0=1,192.168.2.10,0A:0B:0C:0D:0E:0F,1-2-3-4,2026-01-02 03:04:05,192.168.10.21,成功,"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("IP1=2,192.168.2.11,A4:BF:01:00:00:00,机房一-2-3-5,,192.168.10.22,,"), std::string::npos);

    const BindingFileContents back = loadBindingFile(file);
    EXPECT_EQ(back.counter, (PositionCounter{2, 3, 1, 6, 1}));
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.rows[0][BindingColumn::Mac], "0A:0B:0C:0D:0E:0F");
    EXPECT_EQ(back.rows[1][BindingColumn::Place], "机房一-2-3-5");
    EXPECT_EQ(back.rows[0][BindingColumn::Status], "成功");

    // The main table's Position cell reads the same file.
    const PositionList positions = loadPositionList(file);
    EXPECT_EQ(lookupPosition(positions, "0A:0B:0C:0D:0E:0F"), std::optional<std::string>("1-2-3-4"));
    EXPECT_EQ(lookupPosition(positions, "A4:BF:01:00:00:00"), std::optional<std::string>("机房一-2-3-5"));

    // Saving fewer rows removes the old ones; an empty list keeps no Count.
    ASSERT_TRUE(saveBindingFile(file, PositionCounter{}, {rows[0]}));
    EXPECT_EQ(readFile(file.path()).find("IP1="), std::string::npos);
    ASSERT_TRUE(saveBindingFile(file, PositionCounter{}, {}));
    EXPECT_EQ(readFile(file.path()).find("Count"), std::string::npos);
    EXPECT_TRUE(loadBindingFile(file).rows.empty());
}

TEST(BindFile, ReadsCrlfMalformedRowsAndDefaults) {
    TempDir dir;
    const std::string path = dir.file("ip-binding.ini");
    EXPECT_EQ(loadBindingFile(IniFile(path)).counter, PositionCounter{});  // missing: 1 each
    writeFile(path,
              "[IP]\r\nRoom=4\r\nShelf=x\r\nCount=3\r\n"
              "IP0=1,10.0.0.1,AA:BB:CC:DD:EE:FF,1-1-1-1,t,10.0.1.1,,\r\n"
              "IP1=only,two\r\n"
              "IP2=3,10.0.0.3,11:22:33:44:55:66,2-1-1-1,t,10.0.1.3,Failed,extra,fields\r\n");
    // Shelf=x reads as 0 by the same number rule as fieldValue, and the missing Layer keeps 1. The
    // short row leaves its missing fields empty, and the row with extras still takes Status from
    // its seventh field.
    const BindingFileContents c = loadBindingFile(IniFile(path));
    EXPECT_EQ(c.counter.room, 4);
    EXPECT_EQ(c.counter.shelf, 0);
    EXPECT_EQ(c.counter.layer, 1);
    ASSERT_EQ(c.rows.size(), 3u);
    EXPECT_EQ(c.rows[0][BindingColumn::DestIp], "10.0.1.1");
    EXPECT_EQ(c.rows[0][BindingColumn::Status], "");
    EXPECT_EQ(c.rows[1][BindingColumn::SourceIp], "two");
    EXPECT_EQ(c.rows[1][BindingColumn::Mac], "");
    EXPECT_EQ(c.rows[2][BindingColumn::Status], "Failed");

    // Rebind empties the file's list and counter.
    IniFile file(path);
    // clearBindingFile removes the counter keys and the row keys, so a later load sees the default
    // counter and no rows.
    ASSERT_TRUE(clearBindingFile(file));
    const std::string left = readFile(path);
    for (const char* key : {"Room", "Count", "IP0", "IP2"}) EXPECT_EQ(left.find(key), std::string::npos) << key;
    EXPECT_EQ(loadBindingFile(file).counter, PositionCounter{});
}

TEST(BindFile, CountIsOnlyAnUpperBound) {
    // The rows are the IP%d keys below Count that the file holds: a huge Count costs nothing, a
    // small one hides the rows above it, a missing key in between is no row.
    struct Case {
        const char* count;
        std::vector<std::string> sources;  // the rows read, by source address
    };
    // Rows come from IPn keys below Count that exist in the file. Huge or overflowing counts still
    // read only the three keys present, a Count of 3 hides IP9, and a zero, negative or junk count
    // reads nothing. IP007 and IPX never count as row keys.
    const Case cases[] = {
        {"2000000000", {"10.0.0.1", "10.0.0.2", "10.0.0.9"}},
        {"2147483647", {"10.0.0.1", "10.0.0.2", "10.0.0.9"}},
        {"99999999999999999999", {"10.0.0.1", "10.0.0.2", "10.0.0.9"}},
        {"3", {"10.0.0.1", "10.0.0.2"}},
        {"1", {"10.0.0.1"}},
        {"0", {}},
        {"-5", {}},
        {"junk", {}},
    };
    TempDir dir;
    const std::string path = dir.file("ip-binding.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        writeFile(path, std::string("[IP]\nCount=") + c.count +
                            "\nIP0=1,10.0.0.1,AA:BB:CC:DD:EE:01,1-1-1-1,t,10.0.1.1,,\n"
                            "IP1=2,10.0.0.2,AA:BB:CC:DD:EE:02,1-1-1-2,t,10.0.1.2,,\n"
                            "IP9=3,10.0.0.9,AA:BB:CC:DD:EE:09,1-1-1-3,t,10.0.1.9,,\n"
                            "IP007=x,10.0.0.7,,,,,,\nIPX=x,10.0.0.8,,,,,,\n");
        IniFile file(path);
        const BindingFileContents contents = loadBindingFile(file);
        std::vector<std::string> sources;
        for (const BindingRow& r : contents.rows) sources.push_back(r[BindingColumn::SourceIp]);
        EXPECT_EQ(sources, c.sources);
        // The scanner's position lookup reads the same rows.
        EXPECT_EQ(loadPositionList(file).size(), c.sources.size());
        // A save removes exactly the rows the old count covered and writes the new ones.
        ASSERT_TRUE(saveBindingFile(file, PositionCounter{}, {contents.rows.begin(), contents.rows.end()}));
        const BindingFileContents again = loadBindingFile(file);
        EXPECT_EQ(again.rows.size(), c.sources.size());
        const std::string saved = readFile(path);
        const bool nineWasARow = !c.sources.empty() && c.sources.back() == "10.0.0.9";
        EXPECT_EQ(saved.find("IP9=") == std::string::npos, nineWasARow) << saved;
        EXPECT_NE(saved.find("IP007="), std::string::npos) << saved;  // not a row key: kept
        // Clearing must leave no rows even when the count read had hidden some keys.
        ASSERT_TRUE(clearBindingFile(file));
        EXPECT_TRUE(loadBindingFile(file).rows.empty());
    }
}

TEST(BindFile, SaverWritesInBatchesAndTheLastStateAtTheEnd) {
    TempDir dir;
    IniFile file(dir.file("ip-binding.ini"));
    std::mutex m;
    std::vector<BindingRow> rows;
    std::vector<bool> outcomes;
    BindingFileSaver::Options o;
    // While changes arrive the saver writes at most once per 100 ms. take() snapshots the rows and
    // the counter under the same lock the loop below uses to append.
    o.interval = std::chrono::milliseconds(100);
    o.take = [&] {
        std::lock_guard lock(m);
        return BindingFileSaver::State{PositionCounter{1, 1, 1, int(rows.size()) + 1, 1}, rows};
    };
    // saved is told the outcome of each write, so its call count must equal writes().
    o.saved = [&](bool written) {
        std::lock_guard lock(m);
        outcomes.push_back(written);
    };
    const auto began = std::chrono::steady_clock::now();
    BindingFileSaver saver(file, o);
    constexpr int kRows = 2000;
    for (int i = 0; i < kRows; ++i) {
        {
            std::lock_guard lock(m);
            rows.push_back(row({"1", "10.0.0.1", "AA:BB:CC:DD:EE:FF", "1-1-1-1", "t", "10.0.1.1", ""}));
        }
        saver.changed();
    }
    ASSERT_TRUE(saver.finish());
    const auto elapsed = std::chrono::steady_clock::now() - began;
    // At most one write per interval while changes come, and the last one at the end: never one
    // write per change.
    const size_t bound = size_t(elapsed / o.interval) + 2;
    EXPECT_LE(saver.writes(), bound);
    EXPECT_LT(saver.writes(), size_t(kRows));
    EXPECT_EQ(saver.failures(), 0u);
    EXPECT_EQ(outcomes.size(), saver.writes());
    const BindingFileContents back = loadBindingFile(file);
    EXPECT_EQ(back.rows.size(), size_t(kRows));
    // The saved counter has position kRows + 1, which shows finish() wrote the final snapshot.
    EXPECT_EQ(back.counter.position, kRows + 1);
    EXPECT_TRUE(saver.finish());  // again: the same answer, no write
    EXPECT_EQ(outcomes.size(), saver.writes());

    // A file that cannot be written: every write says so, and finish() too.
    IniFile nowhere(dir.file("missing-folder/ip-binding.ini"));
    outcomes.clear();
    BindingFileSaver failing(nowhere, o);
    failing.changed();
    EXPECT_FALSE(failing.finish());
    EXPECT_GE(failing.failures(), 1u);
    EXPECT_EQ(failing.failures(), failing.writes());
    ASSERT_FALSE(outcomes.empty());
    EXPECT_FALSE(outcomes.back());

    // Ended without finish(): nothing more is written.
    IniFile untouched(dir.file("untouched.ini"));
    { BindingFileSaver abandoned(untouched, o); }
    EXPECT_FALSE(std::filesystem::exists(untouched.path()));
}

TEST(BindFile, CsvExportHasHeadersCommasAndCrlf) {
    TempDir dir;
    const std::vector<BindingRow> rows = {row({"1", "10.0.0.1", "m", "1-1-1-1", "t", "10.0.1.1", "Success"})};
    // The header comes from the language and begins with blanks before ID; every line, the header
    // included, ends with a comma then CRLF.
    ASSERT_TRUE(exportBindingCsv(dir.file("out.csv"), rows, Language::English));
    EXPECT_EQ(readFile(dir.file("out.csv")),
              "     ID,Source IP (SIP),MAC Addr,Place,Time,Dest IP (DIP),Status,\r\n"
              "1,10.0.0.1,m,1-1-1-1,t,10.0.1.1,Success,\r\n");
    ASSERT_TRUE(exportBindingCsv(dir.file("zh.csv"), {}, Language::Chinese));
    EXPECT_EQ(readFile(dir.file("zh.csv")), "   序号,源IP,MAC地址,位置,时间,目标IP,状态,\r\n");
    // A path inside a missing folder returns false.
    EXPECT_FALSE(exportBindingCsv(dir.file("no/such/folder.csv"), rows, Language::English));
}

// --- Static addresses --------------------------------------------------------------------------

TEST(BindStaticAddress, TextAndPlainFrame) {
    // Default network parameters fill the netmask, broadcast, gateway and dns values; the text is
    // key::value pairs joined by :: and closed by enddns.
    const std::string text = staticAddressText("192.168.10.21", NetworkParameters{});
    EXPECT_EQ(text,
              "IP::192.168.10.21::netmask::255.255.255.0::broadcastaddr::192.168.2.255::gateway::192.168.2.1::dns::"
              "223.5.5.5::enddns");
    // The frame is four ASCII bytes, a two-byte big-endian text length, then the text. This text
    // is 117 bytes, so the length bytes are 0x00 and 0x75.
    const auto frame = staticAddressFrame(text);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 6u + 117u);
    EXPECT_EQ(std::string(frame->begin(), frame->begin() + 4), "MT11");
    EXPECT_EQ((*frame)[4], 0x00);
    EXPECT_EQ((*frame)[5], 0x75);
    EXPECT_EQ(std::string(frame->begin() + 6, frame->end()), text);

    // The 2048-byte buffer bounds the text.
    const auto longest = staticAddressFrame(std::string(kStaticFrameMaxText, 'x'));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 2048u);
    EXPECT_EQ((*longest)[4], 0x07);
    EXPECT_EQ((*longest)[5], 0xFA);
    EXPECT_FALSE(staticAddressFrame(std::string(kStaticFrameMaxText + 1, 'x')));
}

TEST(BindStaticAddress, NetworkChecksInOrder) {
    struct Case {
        NetworkParameters n;
        NetworkField field;
    };
    // checkNetworkParameters reports the first bad field in the order netmask, broadcast, gateway,
    // dns, so all-junk input names Netmask. An empty broadcast is bad; dns may hold two servers
    // split by one blank but not by two, and an empty dns is bad.
    const Case cases[] = {
        {{}, NetworkField::None},
        {{"255.255.255.0", "192.168.2.255", "192.168.2.256", "223.5.5.5"}, NetworkField::Gateway},
        {{"x", "y", "z", "w"}, NetworkField::Netmask},
        {{"255.255.255.0", "", "192.168.2.1", "223.5.5.5"}, NetworkField::Broadcast},
        {{"255.255.255.0", "192.168.2.255", "192.168.2.1", "223.5.5.5 8.8.8.8"}, NetworkField::None},
        {{"255.255.255.0", "192.168.2.255", "192.168.2.1", "223.5.5.5  8.8.8.8"}, NetworkField::Dns},
        {{"255.255.255.0", "192.168.2.255", "192.168.2.1", ""}, NetworkField::Dns},
    };
    for (const Case& c : cases) EXPECT_EQ(checkNetworkParameters(c.n), c.field) << c.n.gateway << "|" << c.n.dns;

    // A row is valid only when both Source IP and Dest IP are set.
    EXPECT_TRUE(listAddressesValid({row({"1", "10.0.0.1", "", "", "", "10.0.0.2", ""})}));
    EXPECT_FALSE(listAddressesValid({row({"1", "10.0.0.1", "", "", "", "", ""})}));
    EXPECT_FALSE(listAddressesValid({row({"1", "", "", "", "", "10.0.0.2", ""})}));
}

// One connection on 127.71.3.1: reads the frame whole, then answers `reply` (nothing when empty:
// the connection stays open and silent until the client gives up).
class OneShotMiner {
public:
    // Binds a fixed loopback address on a system-chosen port, then accepts one connection on its
    // own thread.
    explicit OneShotMiner(std::string reply) : reply_(std::move(reply)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.71.3.1", &local.sin_addr);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(listen_, 4);
        socklen_t length = sizeof local;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            char head[6];
            // Bytes 4 and 5 hold the big-endian text length, as in the frame header. The header is
            // then put back in front, so received() returns the frame whole.
            if (::recv(c, head, sizeof head, MSG_WAITALL) == 6) {
                const size_t n = size_t(uint8_t(head[4])) << 8 | uint8_t(head[5]);
                received_.assign(n, '\0');
                ::recv(c, received_.data(), n, MSG_WAITALL);
                received_.insert(0, head, 6);
            }
            if (!reply_.empty()) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            else ::recv(c, head, 1, 0);  // until the client closes
            ::close(c);
        });
    }
    ~OneShotMiner() {
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    uint16_t port() const { return port_; }
    // The bytes of the frame (after the exchange).
    std::string received() {
        // Joining before reading means the receive has finished, so received_ is not read while
        // the thread is still writing it.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    std::string reply_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::string received_;
    std::thread thread_;
};

TEST(BindStaticAddress, PlainExchangeJudgesByteSix) {
    struct Case {
        const char* name;
        std::string reply;
        bool success;
    };
    // Success depends only on the byte at index 6 being nonzero; a six-byte reply or no reply at
    // all fails. In each of these cases status stays 0, while -1 below marks a frame that was not
    // sent.
    const Case cases[] = {
        {"byte 6 set", std::string("MT11\0\1\1", 7), true},
        {"byte 6 zero", std::string("MT11\0\1\0", 7), false},
        {"shorter than seven bytes", std::string("MT11\0\1", 6), false},
        {"no reply within three seconds", "", false},
    };
    const std::string text = staticAddressText("127.71.3.9", NetworkParameters{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotMiner miner(c.reply);
        // The port comes from this case's miner, so each case talks to its own listener.
        const OperationResult r = sendPlainStaticAddress("127.71.3.1", text, 1000, miner.port());
        EXPECT_EQ(r.succeeded(), c.success);
        EXPECT_EQ(r.status, 0);
        const std::vector<uint8_t> frame = *staticAddressFrame(text);
        // Every case, even a failed one, must have delivered exactly the frame staticAddressFrame
        // builds.
        EXPECT_EQ(miner.received(), std::string(frame.begin(), frame.end()));
    }
    // Nobody listens: not sent.
    uint16_t closedPort = 0;
    {
        OneShotMiner gone(std::string("MT11\0\1\1", 7));
        closedPort = gone.port();
        // This exchange uses up the only accept, so the destructor's join returns; the listening
        // socket then closes and the port has no listener.
        sendPlainStaticAddress("127.71.3.1", text, 1000, closedPort);
    }
    // With no listener the connection fails and status is -1.
    EXPECT_EQ(sendPlainStaticAddress("127.71.3.1", text, 1000, closedPort).status, -1);
    // Too long for the frame: nothing is sent.
    EXPECT_EQ(sendPlainStaticAddress("127.71.3.1", std::string(kStaticFrameMaxText + 1, 'x'), 1000, closedPort).status,
              -1);
}

// --- The operations without a network ------------------------------------------------------------

TEST(BindOperationsCore, JobsWorkersBusyAndStatus) {
    // A bind job is the row index and the address joined by a colon; parsing needs a numeric index
    // before the colon.
    EXPECT_EQ(bindJobText(12, "10.0.0.1"), "12:10.0.0.1");
    EXPECT_EQ(parseBindJob("12:10.0.0.1"), (std::optional<std::pair<size_t, std::string>>{{12, "10.0.0.1"}}));
    EXPECT_FALSE(parseBindJob(":x"));
    EXPECT_FALSE(parseBindJob("a:x"));

    BindingList list;
    PositionCounter counter;
    for (int i = 0; i < 300; ++i) list.recordAnnouncement({"10.0.1." + std::to_string(i), "m"}, counter, "t");
    // Exchanges held until released, so the busy flag can be seen while rows are in hand.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inHand{0}, peak{0};
    std::set<std::string> texts;
    BindOperations::Options o;
    o.minerConnections = [] { return 100; };
    o.language = [] { return Language::English; };
    // Each call counts itself in hand, raises peak by compare-exchange when it is now the highest,
    // records its text and then blocks until release, so the concurrency can be seen.
    o.setStaticAddress = [&](const std::string& address, const std::string& text) {
        const int now = ++inHand;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::unique_lock lock(m);
        texts.insert(text);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        --inHand;
        OperationResult r;
        if (address != "10.0.1.7") r.word = StatusWord::Success;
        return r;
    };
    BindOperations ops(nullptr, list, o);
    // While the static-address job runs, busy() is true and every other start is refused with
    // Busy.
    ASSERT_EQ(ops.startSetStaticIp(NetworkParameters{}), BindOperations::Start::Started);
    EXPECT_TRUE(ops.busy());
    EXPECT_EQ(ops.startReboot(), BindOperations::Start::Busy);
    EXPECT_EQ(ops.startScan({"10.0.0.1"}), BindOperations::Start::Busy);
    {
        std::unique_lock lock(m);
        // Reaching 100 distinct texts means 100 exchanges are blocked at once, the full worker
        // count.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return texts.size() == 100; }));
    }
    EXPECT_TRUE(ops.busy());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(ops.waitUntilIdle(std::chrono::seconds(60)));
    // The worker count equals minerConnections here, and a peak of 100 shows all workers ran at
    // the same time.
    EXPECT_EQ(ops.lastWorkerCount(), 100);
    EXPECT_EQ(peak.load(), 100);
    const auto rows = list.rows();
    EXPECT_EQ(rows[0][BindingColumn::Status], "Success");
    EXPECT_EQ(rows[7][BindingColumn::Status], "Failed");
    EXPECT_EQ(rows[299][BindingColumn::Status], "Success");
    // One distinct text per row: all 300 rows were sent.
    EXPECT_EQ(texts.size(), 300u);
}

TEST(BindOperationsCore, ScanFillsTheListAndReportsMissingMiners) {
    BindingList list;
    PositionCounter counter;
    list.recordAnnouncement({"old", "m"}, counter, "t");
    std::mutex m;
    std::vector<std::string> gone;
    BindOperations::Options o;
    o.minerConnections = [] { return 3; };
    o.queryMac = [](const std::string& address) -> std::optional<std::string> {
        if (address.back() == '9') return std::nullopt;
        return "MAC-" + address;
    };
    o.notFound = [&](const std::string& address) {
        std::lock_guard lock(m);
        gone.push_back(address);
    };
    BindOperations ops(nullptr, list, o);
    // An empty address list starts nothing.
    EXPECT_EQ(ops.startScan({}), BindOperations::Start::Empty);
    ASSERT_EQ(ops.startScan({"10.0.0.1", "10.0.0.2", "10.0.0.9", "10.0.0.1"}), BindOperations::Start::Started);
    ASSERT_TRUE(ops.waitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(ops.lastWorkerCount(), 3);
    const auto rows = list.rows();
    ASSERT_EQ(rows.size(), 2u);  // the old row went, the duplicate address counts once
    std::set<std::string> found;
    for (const BindingRow& r : rows) {
        // A scanned row has the same Source and Dest IP and the MAC that queryMac returned.
        EXPECT_EQ(r[BindingColumn::SourceIp], r[BindingColumn::DestIp]);
        EXPECT_EQ(r[BindingColumn::Mac], "MAC-" + r[BindingColumn::SourceIp]);
        found.insert(r[BindingColumn::SourceIp]);
    }
    EXPECT_EQ(found, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(gone, std::vector<std::string>{"10.0.0.9"});
}

}  // namespace
}  // namespace tarnix
