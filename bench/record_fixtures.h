#pragma once
// Miner records as a scan leaves them, for the benchmarks of the data table.

#include <sys/resource.h>

#include <string>
#include <vector>

#include "common/strings.h"
#include "record/columns.h"
#include "record/miner_record.h"
#include "reply_fixtures.h"
#include "status/typed_reply_parse.h"

namespace tarnix::bench {

// Every cell of a type-22 miner filled by the real parser, the scanner's own cells on top, each
// miner its own address and MAC.
inline std::vector<MinerRecord> realisticRecords(int count) {
    const std::string reply = replyFixture("type22.txt");
    ParseContext context;
    std::vector<MinerRecord> records;
    records.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        MinerRecord r;
        std::string status = parseTypedReply(22, reply, r, context).value_or(std::string());
        r.set(column::Ip, format("10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255));
        r.set(column::MacAddr, format("A4:BF:01:%02X:%02X:%02X", (i >> 16) & 255, (i >> 8) & 255, i & 255));
        r.set(column::Status, status);
        r.set(column::Position, format("R%02d-S%02d-L%d-P%d", i / 1000, i / 50 % 20, i / 10 % 5, i % 10));
        r.set(column::ApiVer, "14");
        r.set(column::ApiData, format("%x", 0x1a2b00 + i));
        records.push_back(std::move(r));
    }
    return records;
}

inline long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace tarnix::bench
