// MinerRecord: the cells of one block, copies that share it until one of them is written.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "record/miner_record.h"

namespace tarnix {
namespace {

// Every cell of a record against a plain map of what was written.
void expectCells(const MinerRecord& r, const std::map<int, std::string>& cells) {
    // Walks every id from 0 to kColumnCount - 1. A cell the map does not hold must read as the
    // empty string.
    for (int id = 0; id < kColumnCount; ++id) {
        const auto it = cells.find(id);
        EXPECT_EQ(r.get(id), it == cells.end() ? std::string() : it->second) << "id " << id;
    }
}

TEST(MinerRecord, WritesInAnyOrderKeepEveryOtherCell) {
    struct Write {
        int id;
        std::string text;
    };
    // Each inner list is a sequence of writes to one fresh record. The lists cover: growing and
    // shrinking the same cell, clearing cells to "", a 70000-character cell beside a short one,
    // and ids -1 and 69 that the range test on the next lines keeps out of the expected map.
    const std::vector<std::vector<Write>> cases = {
        {{0, "10.0.0.1"}, {1, "Running"}, {68, "14"}},
        {{68, "last"}, {0, "first"}, {34, "middle"}},
        {{5, "short"}, {5, "a much longer text than before, past any small-string size"}, {5, "s"}},
        {{10, "x"}, {11, "y"}, {10, ""}, {12, "z"}, {11, ""}},
        {{0, std::string(70000, 'a')}, {68, std::string(3, 'b')}, {0, "c"}},
        {{-1, "ignored"}, {69, "ignored"}, {3, "kept"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Failures name the case index, since the cases have no names.
        SCOPED_TRACE("case " + std::to_string(i));
        MinerRecord r;
        std::map<int, std::string> expected;
        for (const Write& w : cases[i]) {
            r.set(w.id, w.text);
            // Mirrors the range rule the record is expected to follow: a write outside 0 to
            // kColumnCount - 1 leaves every cell as it was.
            if (w.id >= 0 && w.id < kColumnCount) expected[w.id] = w.text;
            // Checked after every single write, so a write that disturbs a neighbouring cell fails
            // at once rather than only at the end.
            expectCells(r, expected);
        }
    }
    // A default record reads empty for any id, including a negative one.
    EXPECT_EQ(MinerRecord().get(0), "");
    EXPECT_EQ(MinerRecord().get(-3), "");
}

TEST(MinerRecord, CopiesShareUntilWritten) {
    MinerRecord a;
    a.set(column::Ip, "10.0.0.1");
    a.set(column::Status, "Running");
    // A copy starts on the same block as its source.
    MinerRecord b = a;
    EXPECT_TRUE(b.sharesWith(a));
    // Writing the copy detaches it. The source keeps "Running", and the untouched Ip cell is still
    // readable from the copy.
    b.set(column::Status, "Fault");
    EXPECT_FALSE(b.sharesWith(a));
    EXPECT_EQ(a.get(column::Status), "Running");
    EXPECT_EQ(b.get(column::Status), "Fault");
    EXPECT_EQ(b.get(column::Ip), "10.0.0.1");
    MinerRecord c = a;
    // Writing the source also detaches it from a copy that still shares its block.
    a.set(column::Ip, "10.0.0.2");  // the original written: the copy keeps the old text
    EXPECT_EQ(c.get(column::Ip), "10.0.0.1");
    EXPECT_NE(a, c);
    c.set(column::Ip, "10.0.0.2");
    // Equality compares the cell texts, not whether the blocks are shared.
    EXPECT_EQ(a, c);  // equal texts, separate blocks
    // Setting a cell and clearing it back to "" must compare equal to a record that was never
    // written.
    EXPECT_EQ(MinerRecord(), [] {
        MinerRecord empty;
        empty.set(4, "x");
        empty.set(4, "");
        return empty;
    }());
}

// The text passed to set is read from the same record whose cells set rearranges. The test covers
// an earlier cell taken from a later one, then a cell taken from its neighbour with a longer text
// ("first text" is longer than "second"). Each target must still get the right text, and the
// source must keep its own.
TEST(MinerRecord, ACellWrittenFromAnotherCellOfTheSameRecord) {
    MinerRecord r;
    r.set(1, "first text");
    r.set(2, "second");
    r.set(0, r.get(2));  // the source moves while the cells are rearranged
    r.set(2, r.get(1));
    EXPECT_EQ(r.get(0), "second");
    EXPECT_EQ(r.get(1), "first text");
    EXPECT_EQ(r.get(2), "first text");
}

// get's result is not used only as a std::string: it has str() and works with +. This test checks
// that copying, binding to a const reference, assigning and concatenating it all give the cell
// text, and that operator[] reads the same as get.
TEST(MinerRecord, CellsReadAsStrings) {
    MinerRecord r;
    r.set(column::Ip, std::string("10.0.0.1"));
    r.set(column::Status, "Running");
    const std::string copy = r.get(column::Ip);
    const std::string& bound = r.get(column::Status);
    std::string assigned;
    assigned = r.get(column::Ip);
    EXPECT_EQ(copy, "10.0.0.1");
    EXPECT_EQ(bound, "Running");
    EXPECT_EQ(assigned, "10.0.0.1");
    EXPECT_EQ("IP " + r.get(column::Ip) + " is " + r[column::Status], "IP 10.0.0.1 is Running");
    EXPECT_EQ(r.get(column::Ip).str().size(), 8u);
}

// Copies made and dropped on several threads at once leave the shared block intact.
TEST(MinerRecord, CopiesOnManyThreads) {
    // All cells are filled, so the shared block holds kColumnCount texts that every thread copies.
    MinerRecord original;
    for (int id = 0; id < kColumnCount; ++id) original.set(id, "cell " + std::to_string(id));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&original, t] {
            for (int i = 0; i < 20000; ++i) {
                // Four threads each make 20000 copies. Every copy shares the original's block and
                // drops it at the end of the iteration.
                MinerRecord copy = original;
                // Every hundredth copy (200 per thread) writes its thread's cell, detaching from
                // the shared block while other threads still copy it.
                if (i % 100 == 0) copy.set(t, "written");
            }
        });
    for (std::thread& t : threads) t.join();
    // After all threads join, every cell of the original is unchanged.
    for (int id = 0; id < kColumnCount; ++id) EXPECT_EQ(original.get(id), "cell " + std::to_string(id));
}

}  // namespace
}  // namespace tarnix
