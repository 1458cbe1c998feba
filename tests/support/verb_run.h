#pragma once
// The command line's verbs run in process, their output and errors captured, and the checks every
// test of bad usage makes: exit status 2, nothing on standard output, one line on standard error
// ("tarnixtool: ..." naming the fault, control characters escaped).

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/operation_verbs.h"
#include "cli/verb_session.h"
#include "support/process.h"

namespace tarnix::testing {

struct VerbRun {
    int exitCode = -1;
    std::string out, err;
};

// Everything written to a temporary file, from its start; the file is closed.
inline std::string readAll(FILE* f) {
    std::rewind(f);
    std::string s;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
    std::fclose(f);
    return s;
}

// The command line `args` (without the program's name) through runOperationCommandLine with these
// per-miner exchanges and `input` as standard input; no progress line, Ctrl-C left alone, whether
// it is a terminal decided as the verbs decide it. `adjust` may change the streams before the run.
inline VerbRun runVerbsInProcess(const std::vector<std::string>& args, const OperationExchanges& exchanges,
                                 const std::string& input = "", const std::function<void(VerbStreams&)>& adjust = {}) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::istringstream in(input);
    VerbStreams streams;
    streams.out = out;
    streams.err = err;
    streams.in = &in;
    streams.progress = false;
    streams.stopOnInterrupt = false;
    if (adjust) adjust(streams);
    VerbRun r;
    r.exitCode = runOperationCommandLine(args, exchanges, streams);
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
}

// A bad usage: exit status 2, nothing on standard output, and one line on standard error that
// starts with "tarnixtool: ", holds `message` and no raw escape character. `label` names the case.
inline void expectUsageError(const VerbRun& r, const std::string& message, const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("tarnixtool: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "escaped";
}

}  // namespace tarnix::testing
