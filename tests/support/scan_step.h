#pragma once
// The scan's own step for one address at a time, for tests that look at what the next scan shows
// after an operation: a Scanner whose workers stay idle runs Scanner::probe on the test's thread,
// with the tool's status queries over the test's client (English status words).

#include <memory>
#include <string>

#include "fleet/miner_table.h"
#include "fleet/scanner.h"
#include "protocol/miner_interface.h"
#include "record/columns.h"
#include "status/status_queries.h"
#include "support/temp_dir.h"

namespace tarnix::testing {

// What one scan step found.
struct Scanned {
    int result = -1;     // 0 when the miner answered (its record is in the record list)
    std::string status;  // the Status cell
    MinerRecord record;  // the miner's record (empty when it did not answer)
};

class ScanStep {
public:
    explicit ScanStep(CMinerInterface& client)
        : queries_(
              client,
              [] {
                  ParseContext c;
                  c.language = Language::English;
                  return c;
              },
              [] { return std::make_shared<const PositionList>(); }) {
        Scanner::Options o;
        o.ipIniPath = home_.file("setting/ip.ini");
        o.ipFolder = home_.file("IP");
        o.ipBindingIniPath = home_.file("setting/ip-binding.ini");
        o.workerCount = 1;
        o.language = [] { return Language::English; };
        writeFile(o.ipIniPath, "");
        scanner_ = std::make_unique<Scanner>(o, queries_, table_);
        scanner_->startCycle();  // monitoring stays off: the workers stay idle
    }

    Scanned scan(const std::string& address) {
        scanner_->probe(address);
        Scanned s;
        s.record = scanner_->lookupRecord(address);
        s.result = s.record.get(column::Ip).empty() ? -1 : 0;
        s.status = s.record.get(column::Status);
        return s;
    }

private:
    TempDir home_;
    StatusQueries queries_;
    MinerTable table_;
    std::unique_ptr<Scanner> scanner_;
};

}  // namespace tarnix::testing
